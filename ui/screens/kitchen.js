// Kitchen report: how many lunches of each kind and snacks every class takes on each day
// of the active week, less returned coupons. Printed, it fits one A4 page (landscape).
import { busy, h, replace, say } from "../dom.js";
import { addDays, localToday, mondayOf, shortDate, weekRange } from "../format.js";
import { paperKitchenNote } from "../paper_returns.js";

const COLUMNS = [
  { key: "regularLunch", label: "О", title: "Обяд" },
  { key: "p", label: "П", title: "Пържола" },
  { key: "kf", label: "КФ", title: "Кюфте" },
  { key: "kb", label: "КБ", title: "Кебапче" },
  { key: "totalLunch", label: "Общо", title: "Всички обеди" },
  { key: "snack", label: "З", title: "Закуска" },
];

function cell(value, extra = "") {
  const n = Number(value) || 0;
  return h("td", { class: `${n ? "n" : "n zero"} ${extra}`.trim() }, String(n));
}

export function createKitchenScreen(app) {
  const status = h("p", { class: "status no-print", role: "status" });
  const heading = h("h2", {});
  const generated = h("span", { class: "meta" });
  const today = h("div", { class: "today-box" });
  const table = h("table", { class: "kitchen", id: "kitchen-table" });
  const paper = h("div", { class: "paper-kitchen" });
  const refreshButton = h("button", { type: "button", class: "secondary", onclick: () => load(refreshButton) }, "Обнови");
  const printButton = h("button", { type: "button", class: "primary", onclick: () => window.print() }, "Печат");
  const el = h(
    "section",
    { class: "screen kitchen-screen", id: "screen-kitchen" },
    h(
      "div",
      { class: "card kitchen-card" },
      h("div", { class: "list-head" }, h("div", {}, heading, generated), h("div", { class: "actions no-print" }, refreshButton, printButton)),
      today,
      h("div", { class: "table-wrap" }, table),
      paper,
      h("p", { class: "legend" }, "О — обяд · П — пържола · КФ — кюфте · КБ — кебапче · Общо — всички обеди · З — закуска. Върнатите купони не се броят."),
      status,
    ),
  );

  function render(report) {
    const week = app.week();
    heading.textContent = week ? `Кухненски отчет · седмица ${weekRange(week)}` : "Кухненски отчет";
    generated.textContent = report?.generatedAt ? ` · към ${report.generatedAt}` : "";
    replace(paper, paperKitchenNote(app.state.boot?.paperKitchen, week));
    if (!week || !report || !Array.isArray(report.days)) {
      replace(today);
      replace(table);
      say(status, week ? "" : "Няма избрана седмица — отчетът е празен.");
      return;
    }
    say(status, "");
    const days = report.days;
    // The till's today is a weekday index; it belongs to this report only in the week that holds it.
    const thisWeek = mondayOf(localToday()) === week;
    const todayIndex = thisWeek && Number.isInteger(report.todayIndex) ? report.todayIndex : -1;
    const classes = days[0]?.classes?.map((c) => c.classLetter) ?? [];

    if (todayIndex >= 0 && days[todayIndex]) {
      const d = days[todayIndex];
      replace(
        today,
        h("b", {}, `Днес, ${d.name} ${shortDate(addDays(week, todayIndex))}:`),
        COLUMNS.filter((c) => c.key !== "totalLunch").map((c) => h("span", { class: "today-item" }, `${c.title} `, h("b", {}, String(d[c.key] ?? 0)))),
        h("span", { class: "today-item" }, "Обеди общо ", h("b", {}, String(d.totalLunch ?? 0))),
      );
    } else replace(today);

    const dayClass = (i) => (i === todayIndex ? "today" : "");
    replace(
      table,
      h("colgroup", {}, h("col", { class: "k-cls" }), days.map(() => COLUMNS.map(() => h("col", {})))),
      h(
        "thead",
        {},
        h(
          "tr",
          {},
          h("th", { rowspan: 2, class: "cls-head" }, "Клас"),
          days.map((d, i) =>
            h("th", { colspan: COLUMNS.length, class: `day-head ${dayClass(i)}`.trim(), dataset: { day: String(i) } }, `${d.name} ${shortDate(addDays(week, i))}`, i === todayIndex ? h("span", { class: "today-tag" }, "днес") : null),
          ),
        ),
        h("tr", {}, days.map((_, i) => COLUMNS.map((c, k) => h("th", { class: `col ${dayClass(i)} ${k === 0 ? "first" : ""}`.trim(), title: c.title }, c.label)))),
      ),
      h(
        "tbody",
        {},
        classes.map((cls, row) =>
          h(
            "tr",
            { dataset: { class: cls } },
            h("th", { class: "cls" }, cls),
            days.map((d, i) => COLUMNS.map((c, k) => cell(d.classes?.[row]?.[c.key], `${dayClass(i)} ${k === 0 ? "first" : ""} ${c.key === "totalLunch" ? "sum" : ""}`))),
          ),
        ),
      ),
      h(
        "tfoot",
        {},
        h(
          "tr",
          { dataset: { class: "total" } },
          h("th", { class: "cls" }, "Общо"),
          days.map((d, i) => COLUMNS.map((c, k) => cell(d[c.key], `${dayClass(i)} ${k === 0 ? "first" : ""} ${c.key === "totalLunch" ? "sum" : ""}`))),
        ),
      ),
    );
  }

  async function load(button) {
    try {
      const work = async () => {
        say(status, "Зарежда се…", "busy");
        render(await app.api.rpc("getKitchenReport"));
      };
      if (button) await busy(button, "Зарежда се…", work);
      else await work();
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  app.on((state) => {
    if (!el.hidden) render(state.kitchen);
  });
  return {
    id: "kitchen",
    title: "Кухня",
    el,
    show() {
      render(app.state.kitchen);
      load();
    },
  };
}
