// Today's cash: what each staff member took and handed back today, from the till's audit
// log (sales, changes and cancellations with their confirmed differences, and the cash
// part of each refund paid out here). The header
// shows the day's net at all times; this screen has the end-of-day summary, which prints
// on one A4 page.
import { busy, dateField, h, replace, say } from "../dom.js";
import { DAY_NAMES, clockTime, euro, localToday, longDate, weekdayIndex } from "../format.js";

const COUNTS = [
  ["sales", "Продажби"],
  ["changes", "Промени"],
  ["cancellations", "Анулирания"],
  ["refunds", "Изплатени връщания"],
];
const MONEY = [
  ["taken", "Взети"],
  ["returned", "Върнати"],
  ["net", "Нето"],
];

// Reads a day's cash from the till (today's without a date).
export async function loadCash(app, date = "") {
  return app.api.post("/api/day-cash", date ? { date } : {}, { retry: false });
}

function dayTitle(iso) {
  const i = weekdayIndex(iso);
  return `${i >= 0 && i < 5 ? DAY_NAMES[i] : i === 5 ? "Събота" : "Неделя"} ${longDate(iso)}`;
}

// "Мария 30,00 € · Иван 15,20 €" for the staff of the day.
export function staffLine(cash) {
  return (cash?.staff || []).map((s) => `${s.employee || "без име"} ${euro(s.net)}`).join(" · ");
}

export function createCashScreen(app) {
  const status = h("p", { class: "status no-print", role: "status", id: "cash-status" });
  const heading = h("h2", {});
  const meta = h("p", { class: "meta print-meta" });
  const table = h("table", { class: "cash", id: "cash-table" });
  const day = dateField({ id: "cash-date", label: "Ден" });
  let shown = null; // the cash on the screen (today's, or the chosen day's)

  const refresh = h("button", { type: "button", class: "secondary" }, "Обнови");
  const print = h("button", { type: "button", class: "primary", id: "cash-print" }, "Печат на отчета за деня");
  const pick = h("button", { type: "button", class: "secondary" }, "Покажи");
  refresh.addEventListener("click", () => load(refresh));
  pick.addEventListener("click", () => load(pick));
  print.addEventListener("click", () => window.print());

  const el = h(
    "section",
    { class: "screen cash-screen", id: "screen-cash" },
    h(
      "div",
      { class: "card cash-card" },
      h("p", { class: "print-only print-title" }, "Отчет за края на деня по служители"),
      h("div", { class: "list-head" }, h("div", {}, heading, meta), h("div", { class: "actions no-print" }, refresh, print)),
      h("div", { class: "inline no-print" }, h("label", { class: "field", for: day.input.id }, h("span", {}, "Друг ден"), day.input), pick),
      h("div", { class: "table-wrap" }, table),
      h("p", { class: "legend" }, "Взети — платеното при продажби и доплащания · Върнати — върнатото при анулиране или намаление и изплатеното в брой за връщания · Нето — взети минус върнати."),
      status,
    ),
  );

  // A staff member's line (or the day's): the name, the counts and the sums, and room to sign.
  function row(cells, attrs = {}) {
    return h("tr", attrs, cells.map((c, i) => h(i === 0 ? "th" : "td", { class: i === 0 ? "who" : "num" }, c)), h("td", { class: "sign print-only" }));
  }

  function render(cash) {
    shown = cash;
    if (!cash || !cash.totals) {
      heading.textContent = "Касата днес";
      replace(meta);
      replace(table);
      return;
    }
    const date = cash.date || localToday();
    heading.textContent = `${date === localToday() ? "Касата днес" : "Касата за деня"} · ${dayTitle(date)}`;
    const till = app.state.config.tillName ? `каса ${app.state.config.tillName} · ` : "";
    replace(meta, `${till}към ${longDate(localToday())} ${clockTime(Date.now())}`);
    const values = (s) => [...COUNTS.map(([k]) => String(Number(s[k]) || 0)), ...MONEY.map(([k]) => euro(s[k]))];
    const staff = Array.isArray(cash.staff) ? cash.staff : [];
    replace(
      table,
      h("thead", {}, h("tr", {}, h("th", { class: "who" }, "Служител"), [...COUNTS, ...MONEY].map(([, t]) => h("th", { class: "num" }, t)), h("th", { class: "sign print-only" }, "Подпис"))),
      h(
        "tbody",
        {},
        staff.length
          ? staff.map((s) => row([s.employee || "без име", ...values(s)], { dataset: { employee: s.employee || "" } }))
          : h("tr", {}, h("td", { colspan: 8, class: "empty" }, "Днес още няма продажби.")),
      ),
      h("tfoot", {}, row(["Общо", ...values(cash.totals)], { dataset: { employee: "total" } })),
    );
  }

  async function load(button) {
    const date = day.value();
    if (day.input.value.trim() && !date) return say(status, "Въведете ден, например 18.12.2026.", "error");
    try {
      await busy(button, "Зарежда се…", async () => {
        const cash = await loadCash(app, date);
        if (!date || date === localToday()) app.setCash(cash);
        render(cash);
        say(status, "");
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  app.on((state) => {
    if (!el.hidden && (!shown || !day.value() || shown.date === state.cash?.date)) render(state.cash);
  });
  return {
    id: "cash",
    title: "Каса днес",
    nav: false,
    el,
    show() {
      day.set("");
      render(app.state.cash);
      if (app.state.cashError) say(status, app.state.cashError, "error");
      else say(status, "");
    },
  };
}
