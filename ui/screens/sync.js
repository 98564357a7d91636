// Google: what this till has sent and what still waits. The sales not yet sent are
// reviewed and approved here (one, a selection, or all, in batches of 20 with their
// progress); the overview lists the operations that need attention first, then the
// resolved purchases of today (or of all days), 50 at a time.
import { busy, h, replace, say, setButton } from "../dom.js";
import { counted, dateTime, euro, weekRange } from "../format.js";
import { settleButton } from "../delivery.js";
import { deviceTitle, overviewActions, transferActions } from "../recovery.js";

const BATCH = 20;
const PAGE = 50;

function lunchesOf(sale) {
  const days = Array.isArray(sale?.days) ? sale.days : [];
  return days.filter((d) => d && d.lunch).length;
}

export function createSyncScreen(app) {
  const transferStatus = h("p", { class: "status", role: "status", id: "transfer-status" });
  const transferBody = h("tbody", {});
  const selectAll = h("input", { type: "checkbox", id: "transfer-select-all", "aria-label": "Избери всички неизпратени" });
  const approveSelected = h("button", { type: "button", class: "primary", id: "transfer-approve" }, "Одобри избраните");
  const approveAll = h("button", { type: "button", class: "secondary", id: "transfer-approve-all" }, "Одобри всички");
  const reloadTransfers = h("button", { type: "button", class: "secondary" }, "Обнови");
  const transferSummary = h("p", { class: "meta", id: "transfer-summary" });

  const counts = h("div", { class: "sync-counts", id: "sync-counts" });
  const inbound = h("p", { class: "meta", id: "sync-inbound" });
  const attention = h("ul", { class: "sync-list", id: "sync-attention" });
  const resolvedBody = h("tbody", { id: "sync-resolved" });
  const allDays = h("input", { type: "checkbox", id: "sync-all-days" });
  const previous = h("button", { type: "button", class: "secondary", id: "sync-previous" }, "Предишни 50");
  const next = h("button", { type: "button", class: "secondary", id: "sync-next" }, "Следващи 50");
  const pageNote = h("span", { class: "meta", id: "sync-page" });
  const overviewStatus = h("p", { class: "status", role: "status", id: "sync-status" });
  const reloadOverview = h("button", { type: "button", class: "secondary" }, "Обнови");

  let candidates = [];
  let failed = false; // the list could not be read: nothing is said about what was sent
  let offset = 0;

  const el = h(
    "section",
    { class: "screen sync-screen", id: "screen-sync" },
    h(
      "div",
      { class: "card", id: "transfer-card" },
      h("div", { class: "list-head" }, h("div", {}, h("h2", {}, "Прехвърляне към Google"), transferSummary), h("div", { class: "actions" }, approveSelected, approveAll, reloadTransfers)),
      transferStatus,
      h(
        "div",
        { class: "table-wrap transfer-scroll" },
        h(
          "table",
          { class: "transfers", id: "transfer-table" },
          h("thead", {}, h("tr", {}, h("th", {}, selectAll), h("th", {}, "Ученик"), h("th", {}, "Седмица"), h("th", {}, "Записана"), h("th", { class: "num" }, "Сума"), h("th", {}, "Състояние"))),
          transferBody,
        ),
      ),
    ),
    h(
      "div",
      { class: "card", id: "sync-card" },
      h("div", { class: "list-head" }, h("div", {}, h("h2", {}, "Синхронизация с Google"), inbound), h("div", { class: "actions" }, reloadOverview)),
      counts,
      h("h3", {}, "Нужно е внимание"),
      attention,
      h("div", { class: "list-head" }, h("h3", {}, "Уредени покупки"), h("label", { class: "check", for: allDays.id }, allDays, " Всички дни")),
      h(
        "div",
        { class: "table-wrap" },
        h(
          "table",
          { class: "sync-resolved" },
          h("thead", {}, h("tr", {}, h("th", {}, "Ученик"), h("th", {}, "Записана"), h("th", {}, "Служител"), h("th", { class: "num" }, "Сума"), h("th", {}, "Състояние"))),
          resolvedBody,
        ),
      ),
      h("div", { class: "actions pager" }, previous, pageNote, next),
      overviewStatus,
    ),
  );

  // ---- transfers
  const unreviewed = () => candidates.filter((c) => c.state === "unreviewed");
  const checked = () => [...transferBody.querySelectorAll("input[type=checkbox]:checked")].map((b) => b.value);

  function stateText(c) {
    if (c.state === "unreviewed") return "Не е изпратена";
    if (c.state === "excluded") return "Не се прехвърля";
    if (c.state === "pending") return "Чака потвърждение от Google";
    if (c.state === "synced") return "Записана в Google";
    if (c.state === "conflict") return "Нужен е преглед";
    if (c.state === "retired") return "Приключено без Google покупка";
    return c.state || "";
  }

  function renderTransfers() {
    const open = unreviewed();
    transferSummary.textContent = failed ? "" : open.length ? `${counted(open.length, "продажба чака", "продажби чакат")} преглед и одобрение за Google` : "Няма продажби за преглед.";
    replace(
      transferBody,
      candidates.length
        ? candidates.map((c) => {
            const sale = c.sale || {};
            const box = c.state === "unreviewed" ? h("input", { type: "checkbox", value: c.saleId, "aria-label": `Избери ${sale.name || ""}` }) : null;
            return h(
              "tr",
              { dataset: { saleId: c.saleId, state: c.state } },
              h("td", {}, box),
              h("td", { class: "who" }, h("div", { class: "name" }, sale.name || ""), h("div", { class: "meta" }, `клас ${sale.grade ?? ""}${sale.letter ?? ""} · ${counted(lunchesOf(sale), "обяд", "обяда")}`)),
              h("td", {}, sale.week ? weekRange(sale.week) : ""),
              h("td", {}, dateTime(sale.created), sale.employee ? h("div", { class: "meta" }, sale.employee) : null),
              h("td", { class: "num" }, euro(sale.total)),
              h("td", {}, h("span", { class: `delivery ${c.state === "unreviewed" ? "local" : c.state}` }, stateText(c)), c.error ? h("div", { class: "meta error-text" }, c.error) : null, transferActions(app, c, reloadAll)),
            );
          })
        : h("tr", {}, h("td", { colspan: 6, class: "empty" }, failed ? "Списъкът не може да се покаже сега." : "Няма продажби за изпращане.")),
    );
    selectAll.checked = false;
    showChosen();
    selectAll.disabled = open.length === 0;
    setButton(approveSelected, { disabled: open.length === 0 });
    setButton(approveAll, { disabled: open.length === 0 });
  }

  async function loadTransfers() {
    try {
      // Synced sales are the overview's; the screen lists what may still need staff.
      const answer = await app.api.post("/api/reserve-transfers", { open: true }, { retry: false });
      candidates = Array.isArray(answer?.sales) ? answer.sales : [];
      failed = false;
      renderTransfers();
    } catch (error) {
      candidates = [];
      failed = true;
      renderTransfers();
      say(transferStatus, error.message, "error");
    }
  }

  // Sends the chosen sales 20 at a time; each batch is its own approval, so one refused
  // batch leaves the ones before it queued and says how far it came.
  async function approve(ids) {
    const operator = app.operator();
    if (!operator) return say(transferStatus, "Въведете служител, преди да одобрявате.", "error");
    const bySale = new Map(candidates.map((c) => [c.saleId, c]));
    const items = ids.map((id) => ({ saleId: id, signature: bySale.get(id)?.signature || "" }));
    const batches = Math.ceil(items.length / BATCH);
    let queued = 0;
    await busy([approveSelected, approveAll], "Изпраща се…", async () => {
      for (let b = 0; b < batches; b += 1) {
        say(transferStatus, `Партида ${b + 1} от ${batches} · ${queued} от ${items.length} одобрени`, "busy");
        try {
          const answer = await app.api.post("/api/reserve-approve", { items: items.slice(b * BATCH, (b + 1) * BATCH), operator });
          queued += Number(answer?.queued) || 0;
        } catch (error) {
          say(transferStatus, `${error.message} Одобрени: ${queued} от ${items.length}.`, "error");
          return;
        }
      }
      say(transferStatus, `Одобрени за изпращане: ${queued} от ${items.length}.`, "ok");
    });
    await loadTransfers();
    await loadOverview();
  }

  async function approveEverything() {
    const operator = app.operator();
    if (!operator) return say(transferStatus, "Въведете служител, преди да одобрявате.", "error");
    const items = unreviewed().map((c) => ({ saleId: c.saleId, signature: c.signature }));
    await busy([approveAll, approveSelected], "Изпраща се…", async () => {
      say(transferStatus, `Одобряват се ${items.length} продажби на партиди по ${BATCH}…`, "busy");
      try {
        const answer = await app.api.post("/api/reserve-approve-all", { items, operator });
        const text = `Одобрени за изпращане: ${Number(answer?.queued) || 0} от ${Number(answer?.total) || items.length}.`;
        say(transferStatus, answer?.error ? `${answer.error} ${text}` : text, answer?.error ? "error" : "ok");
      } catch (error) {
        say(transferStatus, error.message, "error");
      }
    });
    await loadTransfers();
    await loadOverview();
  }

  const showChosen = () => {
    const n = checked().length;
    setButton(approveSelected, { text: n ? `Одобри избраните (${n})` : "Одобри избраните" });
  };
  selectAll.addEventListener("change", () => {
    for (const box of transferBody.querySelectorAll("input[type=checkbox]")) box.checked = selectAll.checked;
    showChosen();
  });
  transferBody.addEventListener("change", showChosen);
  approveSelected.addEventListener("click", () => {
    const ids = checked();
    if (!ids.length) return say(transferStatus, "Изберете поне една продажба.", "error");
    approve(ids);
  });
  approveAll.addEventListener("click", approveEverything);
  reloadTransfers.addEventListener("click", () => busy(reloadTransfers, "Зарежда се…", loadTransfers));

  // ---- overview
  function entry(item, _, listed = []) {
    const refund = item.kind === "refund";
    return h(
      "li",
      { class: `sync-entry ${item.state}`, dataset: { saleId: item.saleId || "", state: item.state || "" } },
      h("span", { class: `delivery ${item.state}` }, item.label || ""),
      h("b", {}, deviceTitle(item, listed) || item.name || ""),
      item.className ? h("span", { class: "meta" }, ` клас ${item.className}`) : null,
      item.created ? h("span", { class: "meta" }, ` · ${dateTime(item.created)}`) : null,
      h("span", { class: "num" }, euro(item.cents)),
      item.error ? h("div", { class: "error-text" }, item.error) : null,
      !refund && item.confirmedStage ? h("div", { class: "meta stage" }, item.confirmedStage) : null,
      // The till tells which follow-ups may still be dismissed; monthly ones have their own screen.
      item.followup?.canDismiss && !item.followup.monthly ? settleButton(app, { followup: item.followup }, loadOverview) : null,
      overviewActions(app, item, reloadAll),
    );
  }

  function renderOverview(view) {
    const c = view.counts || {};
    replace(
      counts,
      h("span", { class: "chip-stat" }, "Днес записани ", h("b", {}, String(c.recorded ?? 0))),
      h("span", { class: "chip-stat pending" }, "Чакат Google ", h("b", {}, String(c.pending ?? 0))),
      h("span", { class: `chip-stat ${c.attention ? "conflict" : ""}` }, "Нужен е преглед ", h("b", {}, String(c.attention ?? 0))),
      h("span", { class: "chip-stat local" }, "Неизпратени ", h("b", {}, String(view.untransferredCount ?? 0))),
    );
    const g = view.inboundGoogle || {};
    inbound.textContent = [
      g.environment,
      g.enabled ? "връзката е включена" : "връзката е изключена",
      g.syncing ? "синхронизира се…" : "",
      g.lastSuccess ? `последно от Google: ${dateTime(g.lastSuccess)}` : "още няма данни от Google",
      g.error || "",
    ]
      .filter(Boolean)
      .join(" · ");
    const open = Array.isArray(view.unresolved) ? view.unresolved : [];
    replace(attention, open.length ? open.map(entry) : h("li", { class: "empty" }, "Няма операции, които чакат."));
    const done = Array.isArray(view.resolved) ? view.resolved : [];
    replace(
      resolvedBody,
      done.length
        ? done.map((item) =>
            h(
              "tr",
              { dataset: { saleId: item.saleId, state: item.state } },
              h("td", { class: "who" }, h("div", { class: "name" }, item.name || ""), h("div", { class: "meta" }, `клас ${item.className || ""}${item.saleStatus === "cancelled" ? " · анулирана" : item.saleStatus === "partially-cancelled" ? " · частично анулирана" : ""}`)),
              h("td", {}, dateTime(item.created)),
              h("td", {}, item.operator || ""),
              h("td", { class: "num" }, euro(item.cents)),
              h("td", {}, h("span", { class: `delivery ${item.state}` }, item.label || "")),
            ),
          )
        : h("tr", {}, h("td", { colspan: 5, class: "empty" }, allDays.checked ? "Няма уредени покупки." : "Днес още няма уредени покупки.")),
    );
    // While a page loads, busy() holds the buttons; setButton leaves them as asked after it.
    setButton(previous, { disabled: offset === 0 });
    setButton(next, { disabled: view.nextOffset === null || view.nextOffset === undefined });
    pageNote.textContent = done.length ? `${offset + 1}–${offset + done.length}` : "";
  }

  async function loadOverview() {
    try {
      const view = await app.api.post("/api/sync-overview", { allDays: allDays.checked, offset }, { retry: false });
      renderOverview(view || {});
      say(overviewStatus, "");
    } catch (error) {
      say(overviewStatus, error.message, "error");
    }
  }

  allDays.addEventListener("change", () => {
    offset = 0;
    loadOverview();
  });
  previous.addEventListener("click", () => {
    offset = Math.max(0, offset - PAGE);
    busy(previous, "Зарежда се…", loadOverview);
  });
  next.addEventListener("click", () => {
    offset += PAGE;
    busy(next, "Зарежда се…", loadOverview);
  });
  const reloadAll = () => Promise.all([loadTransfers(), loadOverview()]);
  reloadOverview.addEventListener("click", () => busy(reloadOverview, "Зарежда се…", loadOverview));

  return {
    id: "sync",
    title: "Google",
    el,
    show() {
      say(transferStatus, "");
      loadTransfers();
      loadOverview();
    },
  };
}
