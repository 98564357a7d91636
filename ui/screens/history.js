// History: cancelled sales and handled returns page by page, and one pupil's purchases.
import { busy, dateField, h, replace, say } from "../dom.js";
import { DAY_NAMES, dateTime, longDate, weekdayIndex } from "../format.js";
import { pupilPicker } from "../pupil_picker.js";

const TABS = [
  { value: "sales", label: "Анулирани продажби" },
  { value: "returns", label: "Обработени връщания" },
  { value: "closed", label: "Приключени заявления" },
  { value: "archived", label: "Архивирани заявления" },
];
const PAGE = 50;

function couponsText(coupons) {
  if (typeof coupons === "string") return coupons;
  if (!Array.isArray(coupons)) return "";
  return coupons.map((c) => `${/^\d{4}-/.test(c.date) ? longDate(c.date) : c.date} ${c.type}`).join(", ");
}

export function createHistoryScreen(app) {
  const status = h("p", { class: "status", role: "status" });
  const tab = h("select", { id: "history-tab", "aria-label": "Вид" }, TABS.map((t) => h("option", { value: t.value }, t.label)));
  const name = h("input", { type: "search", id: "history-name", placeholder: "Име" });
  const cls = h("input", { type: "text", id: "history-class", placeholder: "напр. 2Б", maxlength: 4 });
  const from = dateField({ id: "history-from", label: "От" });
  const to = dateField({ id: "history-to", label: "До" });
  const show = h("button", { type: "submit", class: "primary" }, "Покажи");
  const more = h("button", { type: "button", class: "secondary", hidden: true }, "Още");
  const table = h("table", { class: "history" });
  const source = h("p", { class: "meta" });
  let entries = [];
  let next = null;

  const filters = h(
    "form",
    { class: "filters" },
    h("label", { class: "field" }, h("span", {}, "Вид"), tab),
    h("label", { class: "field" }, h("span", {}, "Ученик"), name),
    h("label", { class: "field narrow" }, h("span", {}, "Клас"), cls),
    h("label", { class: "field" }, h("span", {}, "От"), from.input),
    h("label", { class: "field" }, h("span", {}, "До"), to.input),
    show,
  );
  filters.addEventListener("submit", (e) => {
    e.preventDefault();
    load(0, show);
  });
  tab.addEventListener("change", () => load(0, show));
  more.addEventListener("click", () => load(next, more));

  function render() {
    const sales = tab.value === "sales";
    const head = sales
      ? ["Ученик", "Клас", "Купони", "Сума", "Продадена", "Анулирана", "От"]
      : ["Ученик", "Клас", "Купони", "Сума", "Подадено", "Състояние"];
    const rows = entries.map((e) =>
      sales
        ? h(
            "tr",
            {},
            h("td", {}, e.student),
            h("td", {}, e.className),
            h("td", { class: "wrap" }, couponsText(e.coupons)),
            h("td", { class: "num" }, e.amount),
            h("td", {}, dateTime(e.createdAt)),
            h("td", {}, e.cancelledAt ? dateTime(e.cancelledAt) : h("span", { class: "meta" }, "няма данни")),
            h("td", {}, e.operator),
          )
        : h(
            "tr",
            {},
            h("td", {}, e.student),
            h("td", {}, e.className),
            h("td", { class: "wrap" }, couponsText(e.coupons)),
            h("td", { class: "num" }, e.refundAmount || ""),
            h("td", {}, e.submittedAt || dateTime(e.createdAt)),
            h("td", {}, e.rejected ? "Отказано" : e.cancelled ? "Анулирано" : e.processed ? "Обработено" : e.status || ""),
          ),
    );
    replace(
      table,
      h("thead", {}, h("tr", {}, head.map((t) => h("th", {}, t)))),
      h("tbody", {}, rows.length ? rows : h("tr", {}, h("td", { colspan: head.length, class: "empty" }, "Няма записи."))),
    );
    more.hidden = next === null || next === undefined;
  }

  async function load(offset, button) {
    const query = { tab: tab.value, limit: PAGE, offset, name: name.value.trim(), cls: cls.value.trim(), from: from.value(), to: to.value() };
    try {
      await busy(button, "Зарежда се…", async () => {
        say(status, "Зарежда се…", "busy");
        const page = await app.api.rpc("getAppHistoryPage", [query]);
        entries = offset ? entries.concat(page.entries || []) : page.entries || [];
        next = page.nextOffset ?? null;
        source.textContent = page.sourceLabel || "";
        say(status, `Показани ${entries.length} от ${page.total ?? entries.length}.`);
        render();
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  // One pupil's purchases.
  const pStatus = h("p", { class: "status", role: "status" });
  const pTable = h("table", { class: "history" });
  const pButton = h("button", { type: "submit", class: "primary" }, "Покажи покупките");
  const picker = pupilPicker({
    students: () => app.state.students,
    onPick: () => pButton.focus(),
    onEnter: () => lookUp(),
  });
  const pForm = h("form", { class: "filters" }, picker.root, pButton);
  pForm.addEventListener("submit", (e) => {
    e.preventDefault();
    lookUp();
  });

  async function lookUp() {
    const { name: who, classLetter } = picker.value();
    if (!who || !classLetter) {
      say(pStatus, "Въведете име и клас.", "error");
      return;
    }
    try {
      await busy(pButton, "Зарежда се…", async () => {
        say(pStatus, "Зарежда се…", "busy");
        const result = await app.api.rpc("getStudentPurchaseHistory", [who, classLetter]);
        if (result.unknown) {
          say(pStatus, "Няма такъв ученик в този клас.", "error");
          replace(pTable);
          return;
        }
        const purchases = result.purchases || [];
        say(pStatus, `${result.student?.name ?? who}, клас ${result.student?.classLetter ?? classLetter}: ${purchases.length} купона.`, "ok");
        replace(
          pTable,
          h("thead", {}, h("tr", {}, ["Дата", "Ден", "Купон", "Състояние", "Сума на продажбата", "Служител"].map((t) => h("th", {}, t)))),
          h(
            "tbody",
            {},
            purchases.map((p) =>
              h(
                "tr",
                { class: p.status === "OK" ? "" : "muted" },
                h("td", {}, longDate(p.date)),
                h("td", {}, DAY_NAMES[weekdayIndex(p.date)] ?? ""),
                h("td", {}, p.type),
                h("td", {}, p.status === "OK" ? (p.returned ? "Върнат" : "Платен") : "Анулиран"),
                h("td", { class: "num" }, p.total),
                h("td", {}, p.employee),
              ),
            ),
          ),
        );
      });
    } catch (error) {
      say(pStatus, error.message, "error");
    }
  }

  const el = h(
    "section",
    { class: "screen history-screen", id: "screen-history" },
    h("section", { class: "card" }, h("h2", {}, "История"), filters, status, h("div", { class: "table-wrap" }, table), more, source),
    h("section", { class: "card" }, h("h2", {}, "Покупки на ученик"), pForm, pStatus, h("div", { class: "table-wrap" }, pTable)),
  );

  let loaded = false;
  return {
    id: "history",
    title: "История",
    el,
    show() {
      if (!loaded) {
        loaded = true;
        render();
        load(0, show);
      }
    },
  };
}
