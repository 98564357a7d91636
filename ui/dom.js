// Small DOM helpers: building elements, showing progress, dialogs and notices.
import { longDate, parseDate } from "./format.js";

// h("button", {class: "x", onclick: fn}, "Text", child...)
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key in el && typeof value !== "string") el[key] = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// A status line beside a form: kind "ok", "error", "busy", "warn" or "".
export function say(el, text, kind = "") {
  if (!el) return;
  el.textContent = text || "";
  el.className = `status ${kind}`.trim();
}

// Runs work while the button shows that it is working; the button comes back afterwards,
// with its own content (a label of several parts stays whole) and the label and state that
// setButton asked for meanwhile.
const idle = new WeakMap();
export async function busy(button, label, work) {
  const buttons = (Array.isArray(button) ? button : [button]).filter(Boolean);
  const first = buttons[0];
  for (const b of buttons) {
    b.dataset.idleDisabled = String(b.disabled);
    b.disabled = true;
  }
  if (first) {
    idle.set(first, [...first.childNodes]);
    first.dataset.idleLabel = first.textContent;
    first.textContent = label;
    first.classList.add("working");
    first.setAttribute("aria-busy", "true");
  }
  try {
    return await work();
  } finally {
    for (const b of buttons) {
      b.disabled = b.dataset.idleDisabled === "true";
      delete b.dataset.idleDisabled;
    }
    if (first) {
      const nodes = idle.get(first);
      if (nodes && first.dataset.idleLabel === nodes.map((n) => n.textContent).join("")) first.replaceChildren(...nodes);
      else first.textContent = first.dataset.idleLabel;
      idle.delete(first);
      delete first.dataset.idleLabel;
      first.classList.remove("working");
      first.removeAttribute("aria-busy");
    }
  }
}

// Sets a button's label and state, also while busy() holds it (then they apply afterwards).
export function setButton(button, { text, disabled } = {}) {
  if (text !== undefined) {
    if ("idleLabel" in button.dataset) button.dataset.idleLabel = text;
    else button.textContent = text;
  }
  if (disabled !== undefined) {
    if ("idleDisabled" in button.dataset) button.dataset.idleDisabled = String(disabled);
    else button.disabled = disabled;
  }
}

// A modal question. Resolves to true when confirmed; Escape or the other button says no.
// A question whose yes cancels, refunds, restores or closes (danger) starts on "Назад", so
// the Enter that staff press all day never says yes by itself. Choices add buttons that
// resolve to their own value.
export function ask({ title, body = [], confirm = "Потвърди", cancel = "Назад", danger = false, focus = danger ? "cancel" : "confirm", wide = false, choices = [] }) {
  return new Promise((resolve) => {
    const yes = h("button", { type: "button", class: danger ? "danger" : "primary", dataset: { role: "confirm" } }, confirm);
    const no = h("button", { type: "button", class: "secondary", dataset: { role: "cancel" } }, cancel);
    const extra = choices.map((c) => h("button", { type: "button", class: "secondary choice", dataset: { role: "choice" } }, c.label));
    const dialog = h(
      "dialog",
      { class: wide ? "ask wide" : "ask", "aria-labelledby": "ask-title" },
      h("h2", { id: "ask-title" }, title),
      h("div", { class: "ask-body" }, body),
      extra.length ? h("div", { class: "ask-choices" }, extra) : null,
      h("div", { class: "ask-actions" }, no, yes),
    );
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    yes.addEventListener("click", () => finish(true));
    no.addEventListener("click", () => finish(false));
    extra.forEach((b, i) => b.addEventListener("click", () => finish(choices[i].value)));
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
    (focus === "cancel" ? no : yes).focus();
  });
}

// A modal form of a few fields; resolves to the field values or null.
// With mandatory, there is no way out but an accepted answer (the till cannot sell without it).
// body: more content above the fields; a field with multiline is a text area; focus: the
// element that takes the focus instead of the first field.
export function askFields({ title, intro = "", body = [], fields = [], confirm = "Запази", cancel = "Назад", check, mandatory = false, danger = false, wide = false, focus = null }) {
  return new Promise((resolve) => {
    const inputs = fields.map((f) =>
      f.multiline
        ? h("textarea", { id: `ask-${f.name}`, name: f.name, rows: 3, autocomplete: "off", required: f.required, maxlength: f.maxlength }, f.value ?? "")
        : h("input", { id: `ask-${f.name}`, name: f.name, value: f.value ?? "", autocomplete: "off", required: f.required, maxlength: f.maxlength }),
    );
    const note = h("p", { class: "status", role: "status" });
    const yes = h("button", { type: "submit", class: danger ? "danger" : "primary" }, confirm);
    const no = mandatory ? null : h("button", { type: "button", class: "secondary" }, cancel);
    const form = h(
      "form",
      { method: "dialog" },
      h("h2", {}, title),
      intro ? h("p", {}, intro) : null,
      body,
      fields.map((f, i) => h("label", { class: "field", for: `ask-${f.name}` }, h("span", {}, f.label), inputs[i])),
      note,
      h("div", { class: "ask-actions" }, no, yes),
    );
    const dialog = h("dialog", { class: wide ? "ask wide" : "ask" }, form);
    const values = () => Object.fromEntries(fields.map((f, i) => [f.name, inputs[i].value]));
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const v = values();
      if (check) {
        const problem = await busy(yes, "Записва се…", () => check(v).catch((error) => error.message || String(error)));
        if (problem) {
          say(note, problem, "error");
          // The button was disabled while it worked; the keys stay in the dialog.
          if (!dialog.contains(document.activeElement) || document.activeElement === dialog) yes.focus();
          return;
        }
      }
      finish(v);
    });
    // A refusal speaks of what was sent; once the answer is being changed it is gone.
    form.addEventListener("input", () => say(note, ""));
    no?.addEventListener("click", () => finish(null));
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      if (!mandatory) finish(null);
    });
    document.body.append(dialog);
    dialog.showModal();
    if (focus) focus.focus();
    else if (inputs[0]) {
      inputs[0].focus();
      inputs[0].select();
    } else yes.focus();
  });
}

// A short notice in the corner (warnings of the till, confirmations).
export function notice(text, kind = "ok", ms = 6000) {
  let area = document.getElementById("notices");
  if (!area) {
    area = h("div", { id: "notices", role: "status", "aria-live": "polite" });
    document.body.append(area);
  }
  const item = h("div", { class: `notice ${kind}` }, text);
  area.append(item);
  setTimeout(() => item.remove(), kind === "warn" || kind === "error" ? ms * 2 : ms);
}

export function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: filename, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function fileStamp(now = new Date()) {
  const p = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}`;
}

// A date field in Bulgarian form (21.12.2026), whatever the browser's language; it also
// takes 21.12.26 and 2026-12-21. value() is YYYY-MM-DD, or "" while the text is no date.
export function dateField({ id, value = "", label = "Дата" }) {
  const input = h("input", { type: "text", id, inputmode: "numeric", class: "date-field", placeholder: "дд.мм.гггг", autocomplete: "off", maxlength: 12, "aria-label": label });
  const field = {
    input,
    value: () => parseDate(input.value),
    set(iso) {
      input.value = longDate(iso);
    },
  };
  input.addEventListener("change", () => {
    const iso = parseDate(input.value);
    input.classList.toggle("invalid", Boolean(input.value.trim()) && !iso);
    if (iso) input.value = longDate(iso);
  });
  field.set(value);
  return field;
}

// A chosen file's content: text (UTF-8) or, with "base64", a data: address.
export function readFile(file, how = "text") {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error("Файлът не може да бъде прочетен."));
    if (how === "base64") reader.readAsDataURL(file);
    else reader.readAsText(file, "utf-8");
  });
}

// A file field in the page's own words (the browser's own button speaks its language).
export function filePicker({ id, accept, label = "Избери файл…" }) {
  const input = h("input", { type: "file", id, accept });
  const name = h("span", { class: "file-name" }, "Няма избран файл");
  input.addEventListener("change", () => {
    name.textContent = input.files?.[0]?.name || "Няма избран файл";
  });
  const root = h("label", { class: "file-pick" }, input, h("span", { class: "file-button" }, label), name);
  return { root, input, file: () => input.files?.[0] || null };
}
