// Texts the page shows: money, dates, names. Pure functions, shared by every screen.

export const DAY_NAMES = ["Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък"];
export const DAY_SHORT = ["Пн", "Вт", "Ср", "Чт", "Пт"];

// Markers at the start of some refusals are for the page, not for the person.
const MARKER = /^\s*\[(SALE_ACTION_REQUIRED|MONTHLY_ACTION_REQUIRED|FOREIGN_TILL)\]\s*/;

// 1480 -> "14,80 €", -360 -> "-3,60 €".
export function euro(cents) {
  const value = Math.round(Number(cents) || 0);
  const sign = value < 0 ? "-" : "";
  const abs = Math.abs(value);
  return `${sign}${Math.floor(abs / 100)},${String(abs % 100).padStart(2, "0")} €`;
}

// Euros as a number (3.6) -> cents (360), without binary fractions creeping in.
export function centsOf(euros) {
  return Math.round(Number(euros) * 100);
}

// "14,80 €", "14.80", "14" -> cents; null when the text is no amount.
export function parseEuro(text) {
  const cleaned = String(text ?? "").replace(/[^\d,.-]/g, "").replace(",", ".");
  if (!/^-?\d+(\.\d{1,2})?$/.test(cleaned)) return null;
  return Math.round(Number(cleaned) * 100);
}

function pad(n) {
  return String(n).padStart(2, "0");
}

function parts(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso ?? ""));
  return m ? { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) } : null;
}

export function isIsoDate(iso) {
  const p = parts(iso);
  if (!p) return false;
  const t = new Date(Date.UTC(p.y, p.m - 1, p.d));
  return t.getUTCFullYear() === p.y && t.getUTCMonth() === p.m - 1 && t.getUTCDate() === p.d;
}

// Calendar arithmetic on YYYY-MM-DD texts (UTC, so no daylight-saving surprises).
export function addDays(iso, days) {
  const p = parts(iso);
  if (!p) return "";
  const t = new Date(Date.UTC(p.y, p.m - 1, p.d + days));
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

export function weekdayIndex(iso) {
  const p = parts(iso);
  if (!p) return -1;
  return (new Date(Date.UTC(p.y, p.m - 1, p.d)).getUTCDay() + 6) % 7;
}

export function mondayOf(iso) {
  const index = weekdayIndex(iso);
  return index < 0 ? "" : addDays(iso, -index);
}

export function localToday(now = new Date()) {
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// "2026-12-14" -> "14.12"; with year "14.12.2026".
export function shortDate(iso) {
  const p = parts(iso);
  return p ? `${pad(p.d)}.${pad(p.m)}` : "";
}

// "21.12.2026", "21.12.26", "1.2.2027" or "2026-12-21" -> "2026-12-21"; "" when no such day.
export function parseDate(text) {
  const t = String(text ?? "").trim();
  let iso = "";
  const bg = /^(\d{1,2})\s*[./-]\s*(\d{1,2})\s*[./-]\s*(\d{2}|\d{4})\s*(г\.?)?$/u.exec(t);
  if (bg) {
    const year = bg[3].length === 2 ? 2000 + Number(bg[3]) : Number(bg[3]);
    iso = `${year}-${pad(Number(bg[2]))}-${pad(Number(bg[1]))}`;
  } else if (/^\d{4}-\d{2}-\d{2}$/.test(t)) iso = t;
  return isIsoDate(iso) ? iso : "";
}

export function longDate(iso) {
  const p = parts(iso);
  return p ? `${pad(p.d)}.${pad(p.m)}.${p.y}` : "";
}

export function weekRange(monday) {
  if (!parts(monday)) return "";
  return `${shortDate(monday)} – ${longDate(addDays(monday, 4))}`;
}

// Milliseconds since the epoch -> local "HH:MM", or "DD.MM HH:MM" when not today.
export function clockTime(ms, now = new Date()) {
  if (!ms) return "";
  const t = new Date(ms);
  const time = `${pad(t.getHours())}:${pad(t.getMinutes())}`;
  return localToday(t) === localToday(now) ? time : `${pad(t.getDate())}.${pad(t.getMonth() + 1)} ${time}`;
}

// An ISO date-time text -> "DD.MM.YYYY HH:MM" in local time; other texts unchanged.
export function dateTime(text) {
  if (!text) return "";
  const t = new Date(text);
  if (Number.isNaN(t.getTime()) || !/\d{4}-\d{2}-\d{2}T/.test(String(text))) return String(text);
  return `${pad(t.getDate())}.${pad(t.getMonth() + 1)}.${t.getFullYear()} ${pad(t.getHours())}:${pad(t.getMinutes())}`;
}

// Loose form of a name for matching: lower case, single blanks.
export function normalized(text) {
  return String(text ?? "").replace(/\s+/g, " ").trim().toLocaleLowerCase("bg");
}

// Latin letters typed for Cyrillic ones: look-alike twins first ("Пeтров" with a Latin e),
// then the usual transliteration of a whole Latin name ("petrov").
const TWINS = { a: "а", b: "в", c: "с", e: "е", h: "н", k: "к", m: "м", o: "о", p: "р", t: "т", x: "х", y: "у" };
const TRANSLIT = {
  а: "a", б: "b", в: "v", г: "g", д: "d", е: "e", ж: "zh", з: "z", и: "i", й: "y", к: "k", л: "l", м: "m", н: "n",
  о: "o", п: "p", р: "r", с: "s", т: "t", у: "u", ф: "f", х: "h", ц: "ts", ч: "ch", ш: "sh", щ: "sht", ъ: "a",
  ь: "y", ю: "yu", я: "ya",
};

// The normalized text with Latin look-alikes made Cyrillic (only in words that hold Cyrillic
// letters, or that are written wholly in look-alikes).
export function cyrillicTwins(text) {
  return normalized(text)
    .split(" ")
    .map((word) => (/[а-я]/u.test(word) || /^[abcehkmoptxy]+$/u.test(word) ? word.replace(/[a-z]/g, (c) => TWINS[c] ?? c) : word))
    .join(" ");
}

// The normalized text in Latin letters: "Петров" -> "petrov".
export function latin(text) {
  return normalized(text).replace(/[а-яѝ]/gu, (c) => TRANSLIT[c] ?? (c === "ѝ" ? "i" : c));
}

// A class as it is typed: Latin twins made Cyrillic ("2a" -> "2А", "B" -> "В"), upper case.
const CLASS_TWINS = { A: "А", B: "В", E: "Е", V: "В", G: "Г", D: "Д", Z: "З" };
export function classText(text) {
  return String(text ?? "")
    .toLocaleUpperCase("bg")
    .replace(/[A-Z]/g, (c) => CLASS_TWINS[c] ?? c);
}

export function stripMarker(message) {
  return String(message ?? "").replace(MARKER, "");
}

export function markerOf(message) {
  const m = MARKER.exec(String(message ?? ""));
  return m ? m[1] : "";
}

// Bulgarian count with its noun: (1, "продажба", "продажби") -> "1 продажба".
export function counted(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
