// What the pupil bought in the chosen week and what can still be returned, day by day,
// beside the manual return form. The till counts; this only shows its answer and never
// decides an amount.
import { ask, busy, h, replace, say } from "./dom.js";
import { DAY_SHORT, addDays, isIsoDate, mondayOf, shortDate, weekdayIndex } from "./format.js";

const KIND = { "Купен": "ok", "Чака сверяване": "warn", "Вече върнат": "muted", "Отменен": "muted" };

// pupil() -> {name, classLetter}; monday() -> the week's Monday (ISO).
export function purchaseOptionsPanel(app, { pupil, monday }) {
  const status = h("p", { class: "status", role: "status", id: "purchase-options-status" });
  const table = h("table", { class: "history purchase-options", id: "purchase-options" });
  const check = h("button", { type: "button", class: "secondary small", id: "purchase-options-check" }, "Провери купоните");
  table.hidden = true;
  say(status, "Избери ученик, за да видиш купените купони.");
  let reads = 0;

  function render(answer) {
    const options = Array.isArray(answer?.options) ? answer.options : [];
    table.hidden = !options.length;
    replace(
      table,
      h("thead", {}, h("tr", {}, ["Ден", "Купон", "Състояние", "Купени", "Свободни", "Чакат", "Върнати", "Отменени"].map((t, i) => h("th", i > 2 ? { class: "num" } : {}, t)))),
      h(
        "tbody",
        {},
        options.map((o) => {
          const i = weekdayIndex(o.date);
          return h(
            "tr",
            { class: o.selectable ? "" : "muted", dataset: { date: o.date, type: o.type } },
            h("td", {}, `${i >= 0 && i < 5 ? DAY_SHORT[i] : ""} ${shortDate(o.date)}`.trim()),
            h("td", {}, o.type),
            h("td", { class: `state refund-line ${KIND[o.status] || ""}`.trim() }, o.status),
            ...["bought", "available", "pending", "returned", "cancelled"].map((k) => h("td", { class: "num" }, String(o[k] ?? 0))),
          );
        }),
      ),
    );
    if (answer?.unknown) say(status, answer.message || "Купоните не са проверени.", "warn");
    else if (!options.length) say(status, `${answer?.student?.name || "Ученикът"} няма покупки в тази седмица.`);
    else say(status, `${answer.student.name} · ${answer.student.classLetter}`, "ok");
  }

  async function refresh(button) {
    const who = pupil();
    const from = monday();
    if (!who.name || !who.classLetter) {
      table.hidden = true;
      return say(status, "Избери ученик, за да видиш купените купони.");
    }
    if (!isIsoDate(from)) return say(status, "Избери седмица за проверката.", "error");
    const mine = ++reads;
    const work = async () => {
      const answer = await app.api.rpc("getManualReturnPurchaseOptions", [{ from, to: addDays(from, 4), name: who.name, classLetter: who.classLetter }]);
      if (mine === reads) render(answer);
    };
    try {
      say(status, "Проверява се…", "busy");
      if (button) await busy(button, "Проверява се…", work);
      else await work();
    } catch (error) {
      if (mine !== reads) return;
      table.hidden = true;
      say(status, error.message, "error");
    }
  }
  check.addEventListener("click", () => refresh(check));

  const el = h(
    "div",
    { class: "purchase-options-panel" },
    h("div", { class: "list-head" }, h("h3", {}, "Купени купони в седмицата"), check),
    status,
    h("div", { class: "table-wrap" }, table),
  );
  return { el, refresh, weekOf: (iso) => (isIsoDate(iso) ? mondayOf(iso) : "") };
}

// What the till holds for each coupon a request names, looked up coupon by coupon; shown
// only, so it resolves to null (nothing changed).
export async function showRequestChecks(app, row) {
  const answer = await app.api.rpc("getReturnRequestPurchaseChecks", [row.requestId]);
  const checks = Array.isArray(answer?.checks) ? answer.checks : [];
  const table = h(
    "table",
    { class: "history purchase-options", id: "request-checks" },
    h("thead", {}, h("tr", {}, ["Ден", "Купон", "В касата"].map((t) => h("th", {}, t)))),
    h(
      "tbody",
      {},
      checks.map((c) => {
        const i = weekdayIndex(c.date);
        return h(
          "tr",
          { dataset: { date: c.date, type: c.type } },
          h("td", {}, `${i >= 0 && i < 5 ? DAY_SHORT[i] : ""} ${shortDate(c.date)}`.trim()),
          h("td", {}, c.type),
          h("td", { class: `state refund-line ${KIND[c.status] || ""}`.trim() }, c.status),
        );
      }),
    ),
  );
  await ask({
    title: "Купоните на заявлението в касата",
    body: [
      h("p", {}, h("strong", {}, row.student || ""), row.className ? ` · ${row.className}` : ""),
      answer?.unknown ? h("p", { class: "status warn" }, "Ученикът не е разпознат еднозначно: купоните не са проверени.") : null,
      checks.length ? table : h("p", {}, "Заявлението не назовава купони."),
      h("p", { class: "meta" }, "Само за преглед: сумата се изчислява при обработката."),
    ],
    confirm: "Добре",
  });
  return null;
}
