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
    return rows.map(fromRecord);
  }
  const lines = source.split(/\r?\n/).filter((l) => l.trim());
  const sep = [";", "\t", ","].find((s) => lines[0].includes(s)) ?? ";";
  const header = splitLine(lines[0], sep).map((c) => c.toLocaleLowerCase("bg"));
  const col = (...names) => header.findIndex((c) => names.includes(c));
  const nameAt = col("име", "ученик", "name");
  const classAt = col("клас", "class", "grade");
  const letterAt = col("буква", "паралелка", "letter");
  if (nameAt < 0 || classAt < 0) throw new Error("Първият ред трябва да назовава колоните Име и Клас.");
  return lines.slice(1).map((line) => {
    const cells = splitLine(line, sep);
    const name = cells[nameAt] ?? "";
    if (letterAt >= 0) return { name, grade: Number(cells[classAt]), letter: cells[letterAt] ?? "" };
    const c = splitClass(cells[classAt]);
    return { name, grade: c ? c.grade : NaN, letter: c ? c.letter : "" };
  });
}
