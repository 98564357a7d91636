// Reading a pupil list file for the roster import: a JSON list of {name, grade, letter}
// (or {students: [...]}) or a table with a header row, separated by ";", "," or tabs,
// with the columns Име/Ученик and Клас ("2Б", or "А" for the first grade) or Клас + Буква.

function splitLine(line, sep) {
  const out = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const ch = line[i];
    if (quoted) {
      if (ch === '"' && line[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === sep) {
      out.push(field);
      field = "";
    } else field += ch;
  }
  out.push(field);
  return out.map((f) => f.trim());
}

// "2Б" -> {grade: 2, letter: "Б"}; "А" -> grade 1.
export function splitClass(text) {
  const m = /^\s*(\d{0,2})\s*([^\d\s])\s*$/u.exec(String(text ?? ""));
  if (!m) return null;
  return { grade: m[1] ? Number(m[1]) : 1, letter: m[2].toLocaleUpperCase("bg") };
}

function fromRecord(r) {
  const name = String(r.name ?? r["Име"] ?? "").trim();
  let grade = r.grade;
  let letter = r.letter;
  if ((grade === undefined || letter === undefined) && (r.classLetter || r.className)) {
    const c = splitClass(r.classLetter || r.className);
    if (c) ({ grade, letter } = c);
  }
  const row = { name, grade: typeof grade === "string" && /^\d+$/.test(grade.trim()) ? Number(grade) : grade, letter: String(letter ?? "").trim() };
  if (r.id) row.id = String(r.id);
  return row;
}

// The till's rules for a roster row (it refuses the whole file with "Невалиден ученик");
// checked here first so that the message names the row. "" when the row is fine.
const LETTERS = ["А", "Б", "В", "Г", "Д", "Е"];
export function rowProblem(row) {
  if (!row || typeof row !== "object" || Array.isArray(row)) return "редът не описва ученик";
  if (typeof row.name !== "string" || !row.name.trim()) return "липсва име";
  if (!Number.isInteger(row.grade)) return "класът трябва да е цяло число";
  if (row.grade !== 1 && row.grade !== 2) return "касата продава само на първи и втори клас";
  if (typeof row.letter !== "string" || !LETTERS.includes(row.letter)) return "паралелката трябва да е буква от А до Е";
  if (row.id !== undefined && row.id !== null && (typeof row.id !== "string" || (row.id !== "" && !/^[A-Za-z0-9_-]{1,100}$/.test(row.id)))) return "идентификаторът може да има само латински букви, цифри, „_“ и „-“";
  return "";
}

function checked(rows, where) {
  rows.forEach((row, i) => {
    const problem = rowProblem(row);
    if (!problem) return;
    const name = typeof row?.name === "string" && row.name.trim() ? ` (${row.name.trim()})` : "";
    throw new Error(`Невалиден ученик на ${where(i)}${name}: ${problem} — поправете го и опитайте отново.`);
  });
  return rows;
}

export function parseRoster(text) {
  const source = String(text ?? "").replace(/^\uFEFF/, "");
  const trimmed = source.trim();
  if (!trimmed) throw new Error("Файлът е празен.");
  if (trimmed.startsWith("[") || trimmed.startsWith("{")) {
    let data;
    try {
      data = JSON.parse(trimmed);
    } catch {
      throw new Error("Файлът не е валиден JSON.");
    }
    const rows = Array.isArray(data) ? data : data.students;
    if (!Array.isArray(rows)) throw new Error("Във файла няма списък с ученици.");
    return checked(rows.map((r) => (r && typeof r === "object" ? fromRecord(r) : r)), (i) => `позиция ${i + 1} в списъка`);
  }
  const numbered = source.split(/\r?\n/).map((line, i) => ({ line, number: i + 1 })).filter((l) => l.line.trim());
  const lines = numbered.map((l) => l.line);
  const sep = [";", "\t", ","].find((s) => lines[0].includes(s)) ?? ";";
  const header = splitLine(lines[0], sep).map((c) => c.toLocaleLowerCase("bg"));
  const col = (...names) => header.findIndex((c) => names.includes(c));
  const nameAt = col("име", "ученик", "name");
  const classAt = col("клас", "class", "grade");
  const letterAt = col("буква", "паралелка", "letter");
  if (nameAt < 0 || classAt < 0) throw new Error("Първият ред трябва да назовава колоните Име и Клас.");
  const rows = lines.slice(1).map((line) => {
    const cells = splitLine(line, sep);
    const name = cells[nameAt] ?? "";
    if (letterAt >= 0) return { name, grade: Number(cells[classAt]), letter: String(cells[letterAt] ?? "").toLocaleUpperCase("bg") };
    const c = splitClass(cells[classAt]);
    return { name, grade: c ? c.grade : NaN, letter: c ? c.letter : "" };
  });
  return checked(rows, (i) => `ред ${numbered[i + 1].number}`);
}
