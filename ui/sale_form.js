// The sale as the person fills it in, and the form that the till expects for it.
import { cyrillicTwins, euro, latin, normalized } from "./format.js";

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

// The price of each menu in cents, by the till's settings. An older till names only one
// special price; then the three special lunches share it.
export function menuPrices(config) {
  const cents = (euros) => Math.round(Number(euros || 0) * 100);
  const given = config.menuPrices && typeof config.menuPrices === "object" ? config.menuPrices : {};
  const fallback = { "Обяд": cents(config.lunchPrice), "Пържола": cents(config.specialPrice), "Кюфте": cents(config.specialPrice), "Кебапче": cents(config.specialPrice), "Закуска": cents(config.snackPrice) };
  return Object.fromEntries(Object.entries(fallback).map(([menu, price]) => [menu, Number.isFinite(given[menu]) ? given[menu] : price]));
}

// How many coupons of each menu the days hold, in the order of the buttons, snack last.
export function counts(days) {
  const out = { "Обяд": 0, "Пържола": 0, "Кюфте": 0, "Кебапче": 0, "Закуска": 0 };
  for (const day of days) {
    if (day.lunch in out && day.lunch !== "Закуска") out[day.lunch] += 1;
    if (day.snack) out["Закуска"] += 1;
  }
  return out;
}

// Total in cents: each day's lunch at its own price plus the snack price, as the till books it.
export function totalCents(days, config) {
  const prices = menuPrices(config);
  return Object.entries(counts(days)).reduce((sum, [menu, n]) => sum + n * prices[menu], 0);
}

// "2 × Обяд 3,60 € + 1 × Пържола 4,50 €".
export function priceLines(days, config) {
  const prices = menuPrices(config);
  return Object.entries(counts(days))
    .filter(([, n]) => n > 0)
    .map(([menu, n]) => `${n} × ${menu.toLocaleLowerCase("bg")} ${euro(prices[menu])}`)
    .join(" + ");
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

// The forms of a name that typed words are compared with: as written, with Latin
// look-alikes made Cyrillic, and in Latin letters.
function spellings(text) {
  return [normalized(text), cyrillicTwins(text), latin(text)];
}

function sameClass(student, classLetter) {
  return !classLetter || normalized(student.classLetter) === normalized(classLetter);
}

// Pupils for the typed text: every typed word must begin a word of the name, in any
// order, so "петров ал" finds "Александър Петров"; Latin letters find the Cyrillic name
// ("petrov", "Пeтров"). Names with more whole-word hits come first ("георги" puts Георги
// before Георгиева), then by name. With a class, only that class.
export function matchStudents(students, query, { secondGrade = true, limit = 8, classLetter = "" } = {}) {
  const typed = spellings(query);
  if (!typed[0]) return [];
  const found = [];
  for (const student of students) {
    if (!secondGrade && String(student.classLetter).startsWith("2")) continue;
    if (!sameClass(student, classLetter)) continue;
    const names = [normalized(student.name), normalized(student.name), latin(student.name)];
    let best = -1;
    typed.forEach((q, k) => {
      const words = q.split(" ");
      const nameWords = names[k].split(" ");
      if (!words.every((w) => nameWords.some((n) => n.startsWith(w)))) return;
      best = Math.max(best, words.filter((w) => nameWords.includes(w)).length);
    });
    if (best >= 0) found.push({ student, whole: best });
  }
  found.sort((a, b) => b.whole - a.whole || a.student.name.localeCompare(b.student.name, "bg"));
  return found.slice(0, limit).map((f) => f.student);
}

// The names under which the till finds a pupil: the whole name, and its first and last word.
function aliases(name) {
  const words = normalized(name).split(" ");
  return new Set([words.join(" "), words.length > 1 ? `${words[0]} ${words[words.length - 1]}` : words[0]]);
}

// The listed pupils that the till would take for the typed name and class.
export function knownPupils(students, name, classLetter) {
  const q = normalized(name);
  if (!q) return [];
  return students.filter((s) => normalized(s.classLetter) === normalized(classLetter) && aliases(s.name).has(q));
}

function distance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const next = [i];
    for (let j = 1; j <= b.length; j += 1) next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    row = next;
  }
  return row[b.length];
}

// The pupils of the class whose names are nearest to the typed one (a misspelt name).
export function closestPupils(students, name, classLetter, limit = 3) {
  const q = cyrillicTwins(name);
  return students
    .filter((s) => normalized(s.classLetter) === normalized(classLetter))
    .map((s) => ({ s, d: Math.min(...[...aliases(s.name)].map((a) => distance(q, a))) }))
    .filter((x) => x.d <= Math.max(3, Math.floor(q.length / 3)))
    .sort((a, b) => a.d - b.d || a.s.name.localeCompare(b.s.name, "bg"))
    .slice(0, limit)
    .map((x) => x.s);
}
