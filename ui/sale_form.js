// The sale as the person fills it in, and the form that the till expects for it.
import { normalized } from "./format.js";

// Lunch choices of one day, in the order of the buttons.
export const LUNCHES = [
  { value: "", label: "Без", code: "", title: "Без обяд" },
  { value: "Обяд", label: "Обяд", code: "", title: "Обяд" },
  { value: "Пържола", label: "Пържола", code: "П", title: "Пържола (специално меню)" },
  { value: "Кюфте", label: "Кюфте", code: "КФ", title: "Кюфте (специално меню)" },
  { value: "Кебапче", label: "Кебапче", code: "КБ", title: "Кебапче (специално меню)" },
];

export const SHORT = { "Обяд": "О", "Пържола": "П", "Кюфте": "КФ", "Кебапче": "КБ", "Закуска": "З" };

const SPECIALS = new Set(["Пържола", "Кюфте", "Кебапче"]);

export function emptyDays() {
  return Array.from({ length: 5 }, () => ({ lunch: "", snack: false }));
}

export function isSpecial(lunch) {
  return SPECIALS.has(lunch);
}

// How many coupons of each price the days hold.
export function counts(days) {
  const out = { lunch: 0, special: 0, snack: 0 };
  for (const day of days) {
    if (day.lunch === "Обяд") out.lunch += 1;
    else if (isSpecial(day.lunch)) out.special += 1;
    if (day.snack) out.snack += 1;
  }
  return out;
}

// Total in cents at the configured prices (config holds euros as numbers).
export function totalCents(days, config) {
  const c = counts(days);
  const cents = (euros) => Math.round(Number(euros || 0) * 100);
  return c.lunch * cents(config.lunchPrice) + c.special * cents(config.specialPrice) + c.snack * cents(config.snackPrice);
}

export function allLunch(days) {
  return days.every((d) => d.lunch !== "");
}

export function allSnack(days) {
  return days.every((d) => d.snack);
}

// The choices of a listed sale, to open it in the form again.
export function daysFromSale(sale) {
  const days = emptyDays();
  (sale.days || []).slice(0, 5).forEach((day, i) => {
    const lunch = LUNCHES.some((l) => l.value === day.lunch) ? day.lunch : "";
    days[i] = { lunch, snack: day.snack === true };
  });
  return days;
}

// The sale form of saveSale/changeSale. The week toggles are sent as what the days show,
// so the till books exactly the ticks on the screen.
export function saleForm({ saleId, config, name, classLetter, days, operatorName, duplicateConfirmation, change }) {
  const form = {
    saleId,
    weekStart: config.weekStart,
    prices: { lunchPrice: config.lunchPrice, snackPrice: config.snackPrice, specialPrice: config.specialPrice },
    name: String(name ?? "").trim(),
    classLetter: String(classLetter ?? "").trim(),
    days: days.map((day) => {
      const choice = LUNCHES.find((l) => l.value === day.lunch) || LUNCHES[0];
      return { special: choice.code, lunch: day.lunch === "Обяд", snack: day.snack === true };
    }),
    weekLunch: allLunch(days),
    weekSnack: allSnack(days),
    operatorName,
  };
  if (duplicateConfirmation) form.duplicateConfirmation = duplicateConfirmation;
  if (change) {
    form.operation = "update";
    form.targetSaleId = change.saleId;
    form.expectedRevision = String(change.revision);
  }
  return form;
}

export function cancelForm({ saleId, sale, operatorName }) {
  return {
    saleId,
    operation: "cancel",
    targetSaleId: sale.saleId,
    expectedRevision: String(sale.revision),
    operatorName,
  };
}

// Pupils for the typed text: every typed word must begin a word of the name, in any
// order, so "петров ал" finds "Александър Петров". Names with more whole-word hits come
// first ("георги" puts Георги before Георгиева), then by name.
export function matchStudents(students, query, { secondGrade = true, limit = 8 } = {}) {
  const q = normalized(query);
  if (!q) return [];
  const words = q.split(" ");
  const found = [];
  for (const student of students) {
    if (!secondGrade && String(student.classLetter).startsWith("2")) continue;
    const nameWords = normalized(student.name).split(" ");
    if (!words.every((w) => nameWords.some((n) => n.startsWith(w)))) continue;
    const whole = words.filter((w) => nameWords.includes(w)).length;
    found.push({ student, whole });
  }
  found.sort((a, b) => b.whole - a.whole || a.student.name.localeCompare(b.student.name, "bg"));
  return found.slice(0, limit).map((f) => f.student);
}
