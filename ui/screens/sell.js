// Selling: the main screen. One sale from the keyboard alone: type the name, Enter takes
// the marked pupil, Tab walks the days (arrows choose the lunch, Tab the snack, Space ticks
// it, Tab again the next day), Enter or Ctrl+Enter saves. The week's sales are listed beside
// the form, newest first, each with change and cancel; the last sale can be undone.
// The half-filled form survives a reload of the page (kept in this tab's session storage).
import { ApiError, newOperationId, newSaleId } from "../api.js";
import { ask, busy, h, replace, say, setButton } from "../dom.js";
import { DAY_NAMES, DAY_SHORT, addDays, classText, clockTime, counted, euro, localToday, normalized, parseEuro, shortDate, weekRange } from "../format.js";
import { pupilPicker } from "../pupil_picker.js";
import {
  LUNCHES,
  SHORT,
  allLunch,
  allSnack,
  cancelForm,
  closestPupils,
  daysFromSale,
  emptyDays,
  knownPupils,
  priceLines,
  saleForm,
  totalCents,
} from "../sale_form.js";

const DRAFT_KEY = "mealtix-sale-draft";
const CLASS = /^(1[0-2]|[1-9])?[А-З]$/u;

// A class of the first or second grade, as the till would read it ("" otherwise).
function saleClass(text) {
  const m = CLASS.exec(classText(String(text ?? "").trim()));
  if (!m) return "";
  const grade = m[1] ? Number(m[1]) : 1;
  const letter = m[0].slice(-1);
  return grade === 1 ? letter : grade === 2 ? `2${letter}` : "";
}
import { selectWeek } from "./week.js";
import { changeHeld, changesThroughGoogle, deliveryBadge, deliveryNote, googleChange, settleButton } from "../delivery.js";
import { staffLine } from "./cash.js";

// Short text of one listed day: "О + З", "КФ", "—"; returned coupons are marked apart.
function dayCell(day) {
  const parts = [];
  const returned = new Set(day.returned || []);
  if (day.lunch) parts.push(h("span", { class: returned.has(day.lunch) ? "coupon returned" : "coupon", title: day.lunch }, SHORT[day.lunch] || day.lunch));
  if (day.snack) parts.push(h("span", { class: returned.has("Закуска") ? "coupon snack returned" : "coupon snack", title: "Закуска" }, "З"));
  return parts.length ? parts : h("span", { class: "none" }, "—");
}

function daysText(sale, week) {
  return (sale.days || [])
    .map((d, i) => {
      const items = [d.lunch, d.snack ? "Закуска" : ""].filter(Boolean);
      return items.length ? `${DAY_NAMES[i]}${week ? " " + shortDate(addDays(week, i)) : ""}: ${items.join(" + ")}` : "";
    })
    .filter(Boolean);
}

export function createSellScreen(app) {
  let days = emptyDays();
  let draftId = newSaleId();
  let change = null; // the listed sale that the form is changing
  let confirmedSignature = "";
  let restored = false; // whether a draft of a reloaded page was looked for
  let confirmedPast = ""; // the past days that the person agreed to book for this draft
  let confirmedPupil = ""; // the typed new pupil that the person agreed to create

  const status = h("p", { class: "status", role: "status", "aria-live": "polite", id: "sale-status" });
  const picker = pupilPicker({
    students: () => app.state.students,
    secondGrade: () => app.state.config.secondGradeEnabled === true,
    onPick: () => focusDay(0),
    onEnter: (where) => (where === "name" ? picker.cls.focus() : focusDay(0)),
    onInput: () => {
      renderPupilNote();
      keepDraft();
    },
  });
  const pupilNote = h("p", { class: "pupil-note", id: "pupil-note", role: "status", hidden: true });

  // Five day rows: a radio group for the lunch and a toggle for the snack.
  const dayRows = DAY_NAMES.map((dayName, i) => {
    const radios = LUNCHES.map((choice) =>
      h("input", { type: "radio", name: `lunch-${i}`, value: choice.value, "aria-label": `${dayName}: ${choice.title}` }),
    );
    const snack = h("input", { type: "checkbox", class: "snack", "aria-label": `${dayName}: закуска` });
    radios.forEach((radio) =>
      radio.addEventListener("change", () => {
        days[i] = { ...days[i], lunch: radio.value };
        render();
        keepDraft();
      }),
    );
    snack.addEventListener("change", () => {
      days[i] = { ...days[i], snack: snack.checked };
      render();
      keepDraft();
    });
    const date = h("small", {});
    const row = h(
      "div",
      { class: "day-row", dataset: { day: String(i) } },
      h("div", { class: "day-label" }, h("b", {}, dayName), date),
      h(
        "div",
        { class: "seg", role: "radiogroup", "aria-label": `Обяд, ${dayName}` },
        radios.map((radio, k) => h("label", { class: `seg-item${LUNCHES[k].code ? " special" : ""}`, title: LUNCHES[k].title }, radio, h("span", {}, LUNCHES[k].label))),
      ),
      h("label", { class: "toggle" }, snack, h("span", {}, "Закуска")),
    );
    return { row, radios, snack, date };
  });

  const weekLunch = h("input", { type: "checkbox", id: "week-lunch" });
  const weekSnack = h("input", { type: "checkbox", id: "week-snack" });
  weekLunch.addEventListener("change", () => {
    // Every day a regular lunch, keeping a special lunch where one was chosen; off clears all.
    days = days.map((d) => ({ ...d, lunch: weekLunch.checked ? d.lunch || "Обяд" : "" }));
    render();
    keepDraft();
  });
  weekSnack.addEventListener("change", () => {
    days = days.map((d) => ({ ...d, snack: weekSnack.checked }));
    render();
    keepDraft();
  });

  const title = h("h2", {}, "Нова продажба");
  const totalAmount = h("output", { class: "total-amount", id: "sale-total", "aria-live": "polite" });
  const totalDetail = h("div", { class: "total-detail" });
  const saveButton = h("button", { type: "submit", class: "primary big", id: "save-sale" }, "Запиши продажбата");
  const clearButton = h("button", { type: "button", class: "secondary", onclick: () => reset({ keepStatus: false }) }, "Изчисти");
  const noWeek = h("div", { class: "no-week", hidden: true });

  const form = h(
    "form",
    { class: "sale-form card", id: "sale-form", autocomplete: "off", novalidate: true },
    title,
    noWeek,
    picker.root,
    pupilNote,
    h("div", { class: "days" }, dayRows.map((d) => d.row)),
    h(
      "div",
      { class: "week-toggles" },
      h("label", { class: "toggle wide" }, weekLunch, h("span", {}, "Обяд всеки ден")),
      h("label", { class: "toggle wide" }, weekSnack, h("span", {}, "Закуска всеки ден")),
    ),
    h("div", { class: "total" }, h("span", { class: "total-label" }, "Общо за плащане"), totalAmount, totalDetail),
    h("div", { class: "actions" }, saveButton, clearButton),
    status,
    h(
      "p",
      { class: "keys", id: "sale-keys" },
      `Клавиши: ↓ ↑ и Enter — избор на ученик · ← → — обяд · Tab — закуска, после следващия ден · Интервал — закуска · Alt+W — обяд всеки ден · Enter или ${app.platform === "Mac" ? "⌘" : "Ctrl"}+Enter — запис`,
    ),
  );

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    save();
  });
  form.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    const target = e.target;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      save();
    } else if (target instanceof HTMLInputElement && (target.type === "radio" || target.type === "checkbox")) {
      e.preventDefault();
      save();
    }
  });
  // Alt+W ticks (or clears) the regular lunch of every day, as the button "Обяд всеки ден".
  form.addEventListener("keydown", (e) => {
    if (!e.altKey || e.ctrlKey || e.metaKey || e.code !== "KeyW") return;
    e.preventDefault();
    weekLunch.click();
  });
  form.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && change && !document.querySelector("dialog[open]")) {
      e.preventDefault();
      reset({ keepStatus: false });
    }
  });

  // The list of the week's sales.
  const filter = h("input", { type: "search", class: "filter", placeholder: "Търси по име", "aria-label": "Търси в продажбите" });
  filter.addEventListener("input", () => renderList());
  const undoButton = h("button", { type: "button", class: "secondary", id: "undo-last", onclick: () => undoLast() }, "Отмени последната продажба");
  const listTitle = h("h2", {});
  const listSummary = h("span", { class: "summary" });
  const cashLine = h("p", { class: "cash-line", id: "cash-line" });
  const tbody = h("tbody", {});
  const emptyNote = h("p", { class: "empty", hidden: true });
  const list = h(
    "section",
    { class: "sales-list card", "aria-label": "Продажби за седмицата" },
    h("div", { class: "list-head" }, h("div", {}, listTitle, listSummary)),
    cashLine,
    h("div", { class: "list-tools" }, filter, undoButton),
    h(
      "div",
      { class: "table-wrap" },
      h(
        "table",
        { class: "sales", id: "sales-table" },
        h("colgroup", {}, h("col", { class: "c-time" }), h("col", { class: "c-who" }), DAY_SHORT.map(() => h("col", { class: "c-day" })), h("col", { class: "c-total" }), h("col", { class: "c-act" })),
        h(
          "thead",
          {},
          h("tr", {}, h("th", {}, "Час"), h("th", {}, "Ученик"), DAY_SHORT.map((d) => h("th", { class: "day" }, d)), h("th", { class: "num" }, "Сума"), h("th", {}, "")),
        ),
        tbody,
      ),
      emptyNote,
    ),
  );

  const el = h("section", { class: "screen sell", id: "screen-sell" }, form, list);

  function focusDay(i) {
    const radios = dayRows[i].radios;
    (radios.find((r) => r.checked) || radios[0]).focus();
  }

  function render() {
    const config = app.state.config;
    const week = config.weekStart || "";
    const past = pastDays();
    dayRows.forEach((d, i) => {
      d.radios.forEach((r) => (r.checked = r.value === days[i].lunch));
      d.snack.checked = days[i].snack;
      d.date.textContent = week ? `${shortDate(addDays(week, i))}${past.includes(i) ? " · минал" : ""}` : "";
      d.row.classList.toggle("chosen", days[i].lunch !== "" || days[i].snack);
      d.row.classList.toggle("past", past.includes(i));
    });
    weekLunch.checked = allLunch(days);
    weekSnack.checked = allSnack(days);
    const cents = totalCents(days, config);
    totalAmount.textContent = euro(cents);
    const lines = [h("div", {}, priceLines(days, config) || "Изберете обяд или закуска за поне един ден.")];
    if (change) {
      const before = parseEuro(change.total) ?? 0;
      const delta = cents - before;
      lines.push(
        h(
          "div",
          { class: "delta" },
          `Досега: ${change.total} · `,
          h("b", {}, delta > 0 ? `Доплащане: ${euro(delta)}` : delta < 0 ? `За връщане: ${euro(-delta)}` : "Без разлика в сумата"),
        ),
      );
    }
    replace(totalDetail, lines);
    title.textContent = change ? `Промяна на продажба — ${change.name}` : "Нова продажба";
    form.classList.toggle("changing", Boolean(change));
    setButton(saveButton, { text: change ? "Запиши промяната" : "Запиши продажбата" });
    setButton(clearButton, { text: change ? "Откажи промяната" : "Изчисти" });

    noWeek.hidden = Boolean(week);
    form.classList.toggle("locked", !week);
    if (!week) renderNoWeek();
  }

  // Days of the sales week that have already gone, by this computer's date.
  function pastDays() {
    const week = app.state.config.weekStart || "";
    if (!week) return [];
    const today = localToday();
    return [0, 1, 2, 3, 4].filter((i) => addDays(week, i) < today);
  }

  // Past days whose coupons this save would add or change.
  function pastChoices() {
    const before = change ? change.days : emptyDays();
    return pastDays().filter((i) => (days[i].lunch || days[i].snack) && (days[i].lunch !== before[i].lunch || days[i].snack !== before[i].snack));
  }

  // The pupils the page knows: the list of the till and this week's buyers (pupils created
  // from a typed name are not in the list).
  function knownStudents() {
    return app.state.students.concat(app.state.sales.map((s) => ({ name: s.name, classLetter: s.classLetter })));
  }

  // The pupil that a save would create: {name, classLetter}, or null when the till knows one.
  function newPupil() {
    const { name, classLetter } = picker.value();
    const cls = saleClass(classLetter);
    if (!name || !cls) return null;
    if (change && normalized(name) === normalized(change.name) && cls === change.classLetter) return null;
    return knownPupils(knownStudents(), name, cls).length ? null : { name, classLetter: cls };
  }

  // Why a second-grade pupil cannot be sold to while second grade is off ("" otherwise).
  function secondGradeProblem() {
    if (app.state.config.secondGradeEnabled === true) return "";
    const { name, classLetter } = picker.value();
    let second = saleClass(classLetter).startsWith("2") ? saleClass(classLetter) : "";
    if (!classLetter && name) {
      const same = app.state.students.filter((s) => normalized(s.name) === normalized(name));
      if (same.length && same.every((s) => String(s.classLetter).startsWith("2"))) second = same[0].classLetter;
    }
    return second ? `Клас ${second} е втори клас, а втори клас сега не купува — включете „Учениците от втори клас могат да купуват“ в Настройки.` : "";
  }

  function renderPupilNote() {
    const second = secondGradeProblem();
    const fresh = second ? null : newPupil();
    pupilNote.hidden = !second && !fresh;
    pupilNote.className = second ? "pupil-note error" : "pupil-note";
    replace(pupilNote, second || (fresh ? ["Нов ученик: ", h("b", {}, fresh.name), `, клас ${fresh.classLetter} — ще бъде създаден при записа.`] : ""));
  }

  // The form as typed, kept for a reload of the page; a change of a listed sale is not kept.
  function dirty() {
    const { name, classLetter } = picker.value();
    return Boolean(change || name || classLetter || days.some((d) => d.lunch || d.snack));
  }
  function keepDraft() {
    try {
      if (change || !dirty()) sessionStorage.removeItem(DRAFT_KEY);
      else sessionStorage.setItem(DRAFT_KEY, JSON.stringify({ week: app.week(), draftId, ...picker.value(), days }));
    } catch {
      // storage may be off; the form still works
    }
  }
  function restoreDraft() {
    let draft = null;
    try {
      draft = JSON.parse(sessionStorage.getItem(DRAFT_KEY) || "null");
    } catch {
      draft = null;
    }
    if (!draft || draft.week !== app.week() || !Array.isArray(draft.days) || draft.days.length !== 5) return false;
    days = daysFromSale({ days: draft.days });
    if (typeof draft.draftId === "string" && draft.draftId) draftId = draft.draftId; // a lost reply repeats as the same sale
    picker.set(draft.name || "", draft.classLetter || "");
    say(status, "Незаписаната продажба е възстановена.", "warn");
    return true;
  }
  window.addEventListener("beforeunload", (e) => {
    if (!dirty()) return;
    keepDraft();
    e.preventDefault();
    e.returnValue = "";
  });

  function renderNoWeek() {
    const min = app.state.config.recordsWeekMinimum || "";
    const choose = (monday) => async (e) => {
      try {
        await busy(e.currentTarget, "Избира се…", () => selectWeek(app, monday));
        say(status, `Седмица за продажби: ${weekRange(monday)}`, "ok");
        picker.focus();
      } catch (error) {
        say(status, error.message, "error");
      }
    };
    replace(
      noWeek,
      h("p", {}, h("b", {}, "Няма избрана седмица за продажби."), " Изберете седмицата, за която продавате купони:"),
      min
        ? h(
            "div",
            { class: "actions" },
            h("button", { type: "button", class: "primary", onclick: choose(min) }, `Тази седмица: ${weekRange(min)}`),
            h("button", { type: "button", class: "secondary", onclick: choose(addDays(min, 7)) }, `Следващата: ${weekRange(addDays(min, 7))}`),
            h("button", { type: "button", class: "link", onclick: () => app.go("week") }, "Друга седмица…"),
          )
        : null,
    );
  }

  function renderList() {
    const sales = [...app.state.sales].reverse();
    const q = normalized(filter.value);
    const shown = q ? sales.filter((s) => normalized(s.name).includes(q) || normalized(s.classLetter) === q) : sales;
    const week = app.state.config.weekStart;
    listTitle.textContent = "Продажби за седмицата";
    const sum = sales.reduce((acc, s) => acc + (parseEuro(s.total) ?? 0), 0);
    listSummary.textContent = sales.length ? `${counted(sales.length, "продажба", "продажби")} · ${euro(sum)}` : "";
    const cash = app.state.cash;
    replace(cashLine, cash?.staff?.length ? [h("span", { class: "meta" }, "Днес по служители: "), staffLine(cash)] : "");
    // Another window may have sold: the button asks the till before it undoes anything.
    setButton(undoButton, { disabled: !week });
    replace(
      tbody,
      shown.map((sale) => {
        // A sale kept in Google, or approved for transfer, changes only through a reviewed change.
        const viaGoogle = changesThroughGoogle(sale);
        const throughGoogle = (operation) => async (e) => {
          const label = e.currentTarget.textContent;
          await googleChange(app, sale, operation);
          focusRow(sale.saleId, label);
        };
        const changeButton = h("button", { type: "button", class: "small", onclick: viaGoogle ? throughGoogle("update") : () => openChange(sale) }, "Промени");
        const cancelButton = h("button", { type: "button", class: "small danger-outline", onclick: viaGoogle ? throughGoogle("cancel") : (e) => cancelSale(sale, e.currentTarget) }, "Анулирай");
        changeButton.disabled = viaGoogle && changeHeld(sale);
        cancelButton.disabled = viaGoogle && changeHeld(sale);
        // Who sold it is the staff member; the till is named only when it is another one.
        const origin = sale.originTill && sale.originTill.deviceId !== app.state.config.deviceId ? sale.originTill.name || "" : "";
        return h(
          "tr",
          { dataset: { saleId: sale.saleId }, class: change && change.saleId === sale.saleId ? "editing" : "" },
          h("td", { class: "time" }, clockTime(sale.createdAt)),
          h(
            "td",
            { class: "who" },
            h("div", { class: "name" }, sale.name),
            h(
              "div",
              { class: "meta", title: [`клас ${sale.classLetter}`, sale.employee && `продал: ${sale.employee}`, origin && `каса: ${origin}`].filter(Boolean).join(" · ") },
              h("span", { class: "cls" }, `клас ${sale.classLetter}`),
              sale.employee ? h("span", { class: "seller" }, sale.employee) : null,
              origin ? h("span", { class: "origin" }, origin) : null,
            ),
            h("div", { class: "delivery-line" }, deliveryBadge(sale), deliveryNote(sale)),
          ),
          (sale.days || []).slice(0, 5).map((d) => h("td", { class: "day" }, dayCell(d))),
          h("td", { class: "num total-cell" }, sale.total),
          h("td", { class: "row-actions" }, changeButton, cancelButton, settleButton(app, sale, () => focusRow(sale.saleId))),
        );
      }),
    );
    emptyNote.hidden = shown.length > 0;
    emptyNote.textContent = sales.length ? "Няма продажби с това име." : week ? "Още няма продажби за тази седмица." : "Изберете седмица, за да продавате.";
  }

  // After a dialog the list may be drawn anew: the keyboard goes back to the button that
  // opened it, else to another one of the sale's row, else to the next sale.
  function focusRow(saleId, label = "") {
    const row = [...tbody.children].find((tr) => tr.dataset.saleId === saleId);
    const buttons = [...(row?.querySelectorAll(".row-actions button:not([disabled])") || [])];
    (buttons.find((b) => b.textContent === label) || buttons[0] || picker).focus();
  }

  function reset({ keepStatus = true } = {}) {
    days = emptyDays();
    draftId = newSaleId();
    change = null;
    confirmedSignature = "";
    confirmedPast = "";
    confirmedPupil = "";
    picker.clear();
    keepDraft();
    if (!keepStatus) say(status, "");
    render();
    renderList();
    picker.focus();
  }

  function openChange(sale) {
    change = { saleId: sale.saleId, revision: sale.revision, name: sale.name, classLetter: sale.classLetter, total: sale.total, days: daysFromSale(sale) };
    days = daysFromSale(sale);
    draftId = newSaleId();
    confirmedSignature = "";
    confirmedPast = "";
    confirmedPupil = "";
    picker.set(sale.name, sale.classLetter);
    say(status, "Променете дните и запишете. Сумата се преизчислява по текущите цени.", "");
    render();
    renderList();
    focusDay(0);
  }

  function problem() {
    const { name, classLetter } = picker.value();
    if (!app.state.config.weekStart) return "Първо изберете седмица за продажби.";
    if (!name) return "Въведете име на ученика.";
    if (!classLetter) return "Въведете клас (напр. А или 2Б).";
    if (!days.some((d) => d.lunch || d.snack)) return "Изберете обяд или закуска за поне един ден.";
    return secondGradeProblem();
  }

  // Asks once before booking coupons for days that have gone.
  async function confirmPast() {
    const past = pastChoices();
    const key = past.map((i) => `${i}:${days[i].lunch}:${days[i].snack}`).join(",");
    if (!past.length || key === confirmedPast) return true;
    const week = app.state.config.weekStart;
    const ok = await ask({
      title: "Купони за минали дни",
      body: [
        h("p", {}, past.length === 1 ? "Този ден вече мина:" : "Тези дни вече минаха:"),
        h("ul", { class: "matches" }, past.map((i) => h("li", {}, h("b", {}, `${DAY_NAMES[i]} ${shortDate(addDays(week, i))}`), ` — ${[days[i].lunch, days[i].snack ? "Закуска" : ""].filter(Boolean).join(" + ")}`))),
        h("p", {}, "Запишете ги само ако ученикът наистина е ял в тези дни."),
      ],
      confirm: "Запиши и миналите дни",
      cancel: "Назад към формата",
      focus: "cancel",
    });
    if (ok) confirmedPast = key;
    return ok;
  }

  // Before a typed name that matches no pupil becomes a new pupil: says so once, with the
  // nearest names of that class to choose from instead.
  async function confirmNewPupil() {
    const fresh = newPupil();
    if (!fresh) return true;
    const key = `${normalized(fresh.name)}|${fresh.classLetter}`;
    if (key === confirmedPupil) return true;
    const near = closestPupils(app.state.students, fresh.name, fresh.classLetter);
    const answer = await ask({
      title: "Нов ученик",
      body: [
        h("p", {}, "В клас ", h("b", {}, fresh.classLetter), " няма ученик с име ", h("b", {}, fresh.name), "."),
        h("p", {}, "Касата ще създаде нов ученик с това име и клас и ще запише продажбата за него."),
        near.length ? h("p", {}, "Или изберете ученик от класа с близко име:") : null,
      ],
      choices: near.map((s) => ({ label: `${s.name}, клас ${s.classLetter}`, value: s })),
      confirm: "Създай нов ученик",
      cancel: "Назад към формата",
      focus: near.length ? "cancel" : "confirm",
    });
    if (answer && typeof answer === "object") {
      picker.set(answer.name, answer.classLetter);
      return true;
    }
    if (answer) confirmedPupil = key;
    return answer === true;
  }

  // Asks whether to sell although the pupil already holds coupons for the same days.
  function confirmDuplicate(result) {
    const week = app.state.config.weekStart;
    const held = new Map(app.state.sales.map((s) => [s.saleId, s]));
    const rows = (result.matches || []).map((m) => {
      const sale = held.get(m.saleId);
      const index = DAY_NAMES.findIndex((_, i) => addDays(week, i) === m.date);
      const day = index >= 0 ? `${DAY_NAMES[index]} ${shortDate(m.date)}` : m.date;
      return h("li", {}, h("b", {}, `${day} — ${m.type}`), sale ? [` (продажба от ${clockTime(sale.createdAt)}, `, h("span", { class: "money" }, sale.total), ")"] : "");
    });
    return ask({
      title: "Ученикът вече има купони за тези дни",
      body: [
        h("p", {}, `${picker.value().name} вече има:`),
        h("ul", { class: "matches" }, rows),
        h("p", {}, "Продайте отново само ако родителят наистина плаща втори купон за същия ден."),
      ],
      confirm: "Продай въпреки това",
      cancel: "Назад към формата",
      focus: "cancel",
    });
  }

  async function save() {
    if (saveButton.disabled) return;
    const issue = problem();
    if (issue) {
      say(status, issue, "error");
      return;
    }
    if (!(await confirmNewPupil())) {
      say(status, "Продажбата не е записана. Формата е запазена.", "");
      return;
    }
    if (!(await confirmPast())) {
      say(status, "Продажбата не е записана. Формата е запазена.", "");
      return;
    }
    const { name, classLetter } = picker.value();
    const method = change ? "changeSale" : "saveSale";
    const previous = change;
    try {
      await busy([saveButton, clearButton], "Записва се…", async () => {
        say(status, "Записва се…", "busy");
        let form = saleForm({
          saleId: draftId,
          config: app.state.config,
          name,
          classLetter,
          days,
          operatorName: app.operator(),
          duplicateConfirmation: confirmedSignature,
          change,
        });
        let result = await app.api.rpc(method, [form]);
        while (result && result.requiresConfirmation) {
          say(status, "Ученикът вече има купони за някои от дните.", "warn");
          if (!(await confirmDuplicate(result))) {
            say(status, "Продажбата не е записана. Формата е запазена.", "");
            return;
          }
          confirmedSignature = result.signature;
          form = { ...form, duplicateConfirmation: result.signature };
          say(status, "Записва се…", "busy");
          result = await app.api.rpc(method, [form]);
        }
        const before = previous ? parseEuro(previous.total) ?? 0 : 0;
        const after = parseEuro(result.total) ?? 0;
        let text = previous ? `Промяната е записана: ${result.name} — ${result.total}` : `Записано: ${result.name} — ${result.total}`;
        if (previous && after !== before) text += after > before ? ` (доплащане ${euro(after - before)})` : ` (за връщане ${euro(before - after)})`;
        reset();
        say(status, text, "ok");
        await app.refresh().catch(() => {});
      });
    } catch (error) {
      const second = error.message === "Изберете ученик" && saleClass(classLetter).startsWith("2");
      say(status, second ? `${error.message}: втори клас купува само когато е включено „Учениците от втори клас могат да купуват“ в Настройки.` : error.message, "error");
      // A refusal about the week or the prices means this page shows old data.
      if (error instanceof ApiError && !error.lost) app.refresh().catch(() => {});
    }
  }

  async function cancelSale(sale, button) {
    const week = app.state.config.weekStart;
    const ok = await ask({
      title: "Анулиране на продажба",
      body: [
        h("p", {}, h("b", {}, sale.name), ` · клас ${sale.classLetter}`),
        h("ul", { class: "matches" }, daysText(sale, week).map((t) => h("li", {}, t))),
        h("p", { class: "refund" }, "Върнете на родителя: ", h("b", { class: "refund-amount" }, sale.total)),
        sale.refundedCents ? h("p", {}, `От тази продажба вече са върнати ${euro(sale.refundedCents)}.`) : null,
      ],
      confirm: `Анулирай и върни ${sale.total}`,
      cancel: "Назад",
      danger: true,
    });
    if (!ok) return;
    try {
      await busy(button, "Анулира се…", async () => {
        const result = await app.api.rpc("changeSale", [cancelForm({ saleId: newSaleId(), sale, operatorName: app.operator() })]);
        if (change && change.saleId === sale.saleId) reset();
        say(status, `Анулирана: ${result.name || sale.name}. Върнете ${result.total || sale.total}.`, "ok");
        await app.refresh().catch(() => {});
      });
    } catch (error) {
      say(status, error.message, "error");
      app.refresh().catch(() => {});
    }
  }

  async function undoLast() {
    try {
      await app.refresh();
    } catch (error) {
      say(status, error.message, "error");
      return;
    }
    const last = [...app.state.sales].reverse().find((s) => !s.readOnly);
    if (!last) {
      say(status, "Няма продажба за отмяна.", "");
      return;
    }
    const ok = await ask({
      title: "Отмяна на последната продажба",
      body: [
        h("p", {}, "Последната продажба е на ", h("b", {}, last.name), ` (клас ${last.classLetter}, ${clockTime(last.createdAt)}).`),
        h("ul", { class: "matches" }, daysText(last, app.state.config.weekStart).map((t) => h("li", {}, t))),
        h("p", { class: "refund" }, "Върнете на родителя: ", h("b", { class: "refund-amount" }, last.total)),
      ],
      confirm: `Отмени и върни ${last.total}`,
      danger: true,
    });
    if (!ok) return;
    try {
      await busy(undoButton, "Отменя се…", async () => {
        const result = await app.api.rpc("undoLastSale", [], { operationId: newOperationId("undo") });
        if (change && change.saleId === result.saleId) reset();
        say(status, `Отменена: ${result.name}. Върнете ${result.total}.`, "ok");
        await app.refresh().catch(() => {});
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  app.on(() => {
    if (change && !app.state.sales.some((s) => s.saleId === change.saleId && s.revision === change.revision)) {
      // The sale was changed or cancelled elsewhere: the form cannot change it any more.
      change = null;
      draftId = newSaleId();
      say(status, "Продажбата, която променяхте, е променена или анулирана. Формата е нова продажба.", "warn");
    }
    render();
    renderList();
    renderPupilNote();
  });

  return {
    id: "sell",
    title: "Продажба",
    el,
    show() {
      if (!restored && app.state.loaded) {
        restored = true;
        restoreDraft();
      }
      render();
      renderList();
      renderPupilNote();
      if (!document.querySelector("dialog[open]")) picker.focus();
    },
  };
}
