// Returns: parents' requests to get back the money for coupons the pupil will not eat,
// each with its refund from the plan to the payout, and a new request entered at the till.
import { newOperationId } from "../api.js";
import { ARCHIVE_TOLD, archiveActions, archiveLines, archiveToggle, archived, openChange } from "../archive.js";
import { busy, dateField, h, notice, replace, say } from "../dom.js";
import { attemptActions } from "../recovery.js";
import { DAY_SHORT, addDays, euro, isIsoDate, localToday, mondayOf, weekdayIndex } from "../format.js";
import { loadPaperLedger, paperActions, paperLines } from "../paper_returns.js";
import { decisionActions, decisionLines } from "../decisions.js";
import { pupilPicker } from "../pupil_picker.js";
import { purchaseOptionsPanel, showRequestChecks } from "../purchase_options.js";
import {
  balanceFor,
  cancelDialog,
  cancellable,
  payable,
  payoutDialog,
  processDialog,
  pupilKey,
  renderState,
  reviewDialog,
  stateLines,
  told,
  waiting,
} from "../refunds.js";

// How often the list is read again while a step waits for Google.
const FOLLOW_MS = 5000;

// Estimate until the refund has an exact plan: fixed rates per coupon.
const RATES = { "Обяд": 360, "Специално меню": 450, "Закуска": 200 };

export function createReturnsScreen(app) {
  const listStatus = h("p", { class: "status", role: "status" });
  const table = h("table", { class: "history returns", id: "returns-table" });
  const refresh = h("button", { type: "button", class: "secondary", onclick: () => load(refresh) }, "Обнови");

  const status = h("p", { class: "status", role: "status", id: "return-status" });
  const estimate = h("output", { class: "total-amount small" });
  const save = h("button", { type: "submit", class: "primary" }, "Запиши заявлението");
  const addDay = h("button", { type: "button", class: "secondary" }, "Добави ден");
  const dayList = h("div", { class: "return-days" });
  let rows = [];
  let requestId = newOperationId("return");
  const bought = purchaseOptionsPanel(app, { pupil: () => picker.value(), monday: () => bought.weekOf(rows[0]?.date() || app.week() || localToday()) });
  const picked = () => {
    bought.refresh();
    rows[0]?.lunch.focus();
  };
  const picker = pupilPicker({ students: () => app.state.students, onPick: picked, onEnter: picked });

  function dayRow(date) {
    const when = dateField({ value: date, label: "Дата" });
    const dateInput = when.input;
    const day = h("span", { class: "meta day-name" });
    const lunch = h(
      "select",
      { "aria-label": "Обяд" },
      h("option", { value: "" }, "Без обяд"),
      h("option", { value: "Обяд" }, "Обяд"),
      h("option", { value: "Специално меню" }, "Специално меню"),
    );
    const snack = h("input", { type: "checkbox", "aria-label": "Закуска" });
    const remove = h("button", { type: "button", class: "small", title: "Махни деня" }, "×");
    const el = h("div", { class: "return-day" }, dateInput, day, lunch, h("label", { class: "toggle" }, snack, h("span", {}, "Закуска")), remove);
    const row = { el, dateInput, date: when.value, lunch, snack, day };
    const changed = () => {
      const i = weekdayIndex(when.value());
      day.textContent = i >= 0 && i < 5 ? DAY_SHORT[i] : i >= 5 ? "почивен ден" : "";
      renderEstimate();
    };
    for (const input of [dateInput, lunch, snack]) input.addEventListener("change", changed);
    // The bought coupons follow the week of the first day.
    dateInput.addEventListener("change", () => rows[0] === row && bought.refresh());
    remove.addEventListener("click", () => {
      rows = rows.filter((r) => r !== row);
      el.remove();
      renderEstimate();
    });
    changed();
    return row;
  }

  function freshDays() {
    const week = app.week() || mondayOf(localToday());
    rows = [0, 1, 2, 3, 4].map((i) => dayRow(addDays(week, i)));
    replace(dayList, rows.map((r) => r.el));
  }

  function chosen() {
    return rows
      .map((r) => ({ date: r.date(), lunch: r.lunch.value, snack: r.snack.checked }))
      .filter((d) => d.lunch || d.snack);
  }

  function renderEstimate() {
    const cents = chosen().reduce((acc, d) => acc + (RATES[d.lunch] || 0) + (d.snack ? RATES["Закуска"] : 0), 0);
    estimate.textContent = `Приблизително: ${euro(cents)}`;
  }

  addDay.addEventListener("click", () => {
    const last = rows[rows.length - 1]?.date();
    let next = isIsoDate(last) ? addDays(last, 1) : localToday();
    while (weekdayIndex(next) > 4) next = addDays(next, 1);
    const row = dayRow(next);
    rows.push(row);
    dayList.append(row.el);
    row.lunch.focus();
  });

  const form = h(
    "form",
    { class: "return-form", novalidate: true },
    picker.root,
    bought.el,
    h("p", { class: "meta" }, "Отбележете купоните, които родителят връща:"),
    dayList,
    h("div", { class: "actions" }, addDay),
    h("div", { class: "total" }, estimate, h("span", { class: "meta" }, "Точната сума се изчислява при обработката.")),
    h("div", { class: "actions" }, save),
    status,
  );
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const { name, classLetter } = picker.value();
    const days = chosen();
    if (!name || !classLetter) return say(status, "Въведете име и клас на ученика.", "error");
    if (!days.length) return say(status, "Изберете поне един купон за връщане.", "error");
    try {
      await busy(save, "Записва се…", async () => {
        say(status, "Записва се…", "busy");
        await app.api.rpc("addManualCouponReturn", [{ requestId, student: name, className: classLetter, days, operatorName: app.operator() }]);
        say(status, `Заявлението за ${name} е записано.`, "ok");
        requestId = newOperationId("return");
        picker.clear();
        freshDays();
        renderEstimate();
        bought.refresh();
        await load();
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  });

  let view = null;
  const showArchived = archiveToggle(() => render(view));
  // Preview refusals by request, shown next to the request until its next preview.
  const refusals = new Map();
  let focusAfter = "";

  // fn resolves to the till's answer (null when staff went back); kind names what it says.
  function actionButton(row, label, fn, kind, cls = "secondary") {
    const button = h("button", { type: "button", class: `small ${cls}` }, label);
    button.addEventListener("click", () => run(row, button, fn, kind));
    return button;
  }

  function actionsOf(row, b, balances) {
    const buttons = [];
    const add = (...args) => buttons.push(actionButton(row, ...args));
    if (!b && !row.processed && !row.rejected && !row.cancelled) add("Прегледай купоните", () => preview(row), "process", "primary");
    for (const d of decisionActions(app, row, b)) add(d.label, d.fn, d.kind, d.cls);
    if (!b && !row.processed && !row.rejected && !row.cancelled) add("Купоните в касата", () => showRequestChecks(app, row), "checks");
    if (!b) paperActions(app, row, add);
    if (payable(b)) {
      const key = pupilKey(b.student, b.className);
      const others = balances.filter((o) => o !== b && payable(o) && pupilKey(o.student, o.className) === key);
      add(others.length ? `Изплати (${others.length + 1} за ученика)` : "Изплати", () => payoutDialog(app, b, others), "paid", "primary");
    }
    if (cancellable(b)) add("Анулирай", () => cancelDialog(app, b), "cancel", "danger-outline");
    if ((b?.syncStatus ?? row.reserveStatus) === "conflict" && !b?.paymentOperationId && !b?.cancellationPending && !b?.paidAt)
      add("Провери отново", () => app.api.post("/api/refund-process-recheck", { requestId: row.requestId }), "recheck");
    if (b?.paymentConflict) add("Провери изплащането", () => reviewDialog(app, b), "review", "danger-outline");
    buttons.push(...attemptActions(app, row, b, load));
    return buttons;
  }

  // The archive's own buttons, apart from the refund's: archiving only once the refund has
  // nothing left to do.
  function archiveButtonsOf(row, b, refundActions) {
    const settled = !refundActions.length && !row.cancelled && !b?.cancelled && !waiting(b);
    const supported = view?.google?.requestArchiveVersion === 1;
    return archiveActions(app, row, { supported, settled }).map((args) => actionButton(row, ...args));
  }

  // Runs a row's action; whatever it changed, the list is read again from the till.
  async function run(row, button, fn, kind) {
    focusAfter = row.requestId;
    try {
      const answer = await busy(button, "…", fn);
      if (!answer) {
        focusAfter = "";
        return;
      }
      if (ARCHIVE_TOLD[kind]) notice(ARCHIVE_TOLD[kind]);
      else told(answer, kind);
      // The till sends the step now; the next status read shows when Google took it.
      app.google?.soon?.();
      await load();
    } catch (error) {
      refusals.set(row.requestId, error.message);
      render(view);
    }
  }

  async function preview(row) {
    const plan = await app.api.post("/api/google-preview", { requestId: row.requestId });
    refusals.delete(row.requestId);
    render(view);
    return processDialog(app, row, plan);
  }

  function render(shown) {
    view = shown;
    // A list read again in the background keeps the button staff were on.
    const on = table.contains(document.activeElement) ? document.activeElement : null;
    const kept = on && { requestId: on.closest("tr")?.dataset.requestId, label: on.textContent };
    const all = Array.isArray(view?.requests) ? view.requests : [];
    const requests = showArchived.shown() ? all : all.filter((r) => !archived(r));
    showArchived.count(all.filter(archived).length);
    const balances = Array.isArray(view?.refundBalances) ? view.refundBalances : [];
    replace(
      table,
      h("thead", {}, h("tr", {}, ["Подадено", "Ученик", "Купони", "Сума", "Състояние", ""].map((t) => h("th", {}, t)))),
      h(
        "tbody",
        {},
        requests.length
          ? requests.map((r) => {
              const b = balanceFor(balances, r.requestId);
              const state = h("td", { class: "state" });
              renderState(state, [...(paperLines(r) || stateLines(r, b)), ...decisionLines(r), ...archiveLines(r)], refusals.get(r.requestId));
              const actions = actionsOf(r, b, balances);
              const archiving = archiveButtonsOf(r, b, actions);
              if (archiving.length) state.append(h("div", { class: "row-buttons archive-actions" }, archiving));
              const exact = r.refundCents !== undefined || b;
              return h(
                "tr",
                { class: r.rejected || r.cancelled || b?.cancelled || b?.paidAt || archived(r) ? "muted" : "", dataset: { requestId: r.requestId } },
                h("td", { class: "when" }, r.submittedAt || ""),
                h("td", {}, h("div", { class: "name" }, r.student), h("div", { class: "meta" }, r.className)),
                h("td", { class: "wrap coupons" }, r.coupons),
                h("td", { class: "num" }, b ? euro(b.cents) : r.refundAmount || "", exact ? null : h("div", { class: "meta" }, "ориентировъчно")),
                state,
                h("td", { class: "row-actions" }, h("div", { class: "row-buttons" }, actions)),
              );
            })
          : h("tr", {}, h("td", { colspan: 6, class: "empty" }, "Няма заявления за връщане.")),
      ),
    );
    say(listStatus, view?.updatedAt ? `Към ${view.updatedAt}` : "");
    follow(balances, all);
    if (kept && !focusAfter) {
      const tr = [...table.querySelectorAll("tbody tr")].find((r) => r.dataset.requestId === kept.requestId);
      [...(tr?.querySelectorAll("button") ?? [])].find((b) => b.textContent === kept.label)?.focus();
    }
    if (focusAfter && !document.querySelector("dialog[open]")) {
      const row = [...table.querySelectorAll("tbody tr")].find((tr) => tr.dataset.requestId === focusAfter);
      (row?.querySelector(".row-actions button") || row?.querySelector(".archive-actions button"))?.focus();
      focusAfter = "";
    }
  }

  // The cycle that takes a step may end after the Google copy the page heard of, so a
  // waiting step has the list read again until it is taken or refused.
  let again = null;
  function follow(balances, requests) {
    clearTimeout(again);
    again = null;
    if (el.hidden || !(balances.some(waiting) || requests.some((r) => openChange(r)?.syncStatus === "pending"))) return;
    again = setTimeout(() => {
      again = null;
      if (!el.hidden) load();
    }, FOLLOW_MS);
  }

  // Reads overlap (a new copy from Google, a click); a late answer must not undo a newer one.
  let reads = 0;
  async function load(button) {
    const mine = ++reads;
    const work = async () => {
      const shown = await app.api.rpc("getReturnViewData");
      await loadPaperLedger(app, shown);
      if (mine === reads) render(shown);
    };
    try {
      if (button) await busy(button, "Зарежда се…", work);
      else await work();
    } catch (error) {
      say(listStatus, error.message, "error");
    }
  }

  const el = h(
    "section",
    { class: "screen returns-screen", id: "screen-returns" },
    h("section", { class: "card" }, h("div", { class: "list-head" }, h("h2", {}, "Заявления за връщане"), h("div", { class: "row-buttons" }, showArchived.el, refresh)), listStatus, h("div", { class: "table-wrap" }, table)),
    h("section", { class: "card" }, h("h2", {}, "Ново заявление"), form),
  );

  let started = false;
  // A new copy from Google may confirm or refuse a step: the list shown is read again.
  app.on(() => {
    if (started && !el.hidden) load();
  });
  return {
    id: "returns",
    title: "Връщания",
    el,
    show() {
      if (!started) {
        started = true;
        freshDays();
        renderEstimate();
        render(null);
      }
      load();
    },
  };
}
