// Staff notes of this till: short texts, optionally about a pupil, ticked off when done.
// Several windows may edit one note; the till refuses a save that started from an older
// version, and the text typed here then stays in the editor as a draft.
import { newOperationId } from "../api.js";
import { ask, busy, h, replace, say } from "../dom.js";
import { dateTime } from "../format.js";
import { pupilPicker } from "../pupil_picker.js";

export function createNotesScreen(app) {
  let notes = [];
  let editing = null; // {id, revision, done} of the note in the editor; null for a new one

  const status = h("p", { class: "status", role: "status", "aria-live": "polite", id: "note-status" });
  const listStatus = h("p", { class: "status", role: "status" });
  const title = h("h2", {}, "Нова бележка");
  const text = h("textarea", { id: "note-text", rows: 6, maxlength: 4000, placeholder: "Текст на бележката" });
  const done = h("input", { type: "checkbox", id: "note-done" });
  const save = h("button", { type: "submit", class: "primary", id: "note-save" }, "Запиши бележката");
  const fresh = h("button", { type: "button", class: "secondary", onclick: () => edit(null) }, "Нова бележка");
  const other = h("div", { class: "other-version", hidden: true });
  const picker = pupilPicker({ students: () => app.state.students, label: "За ученик (по желание)", onPick: () => save.focus(), onEnter: () => save.focus() });
  const list = h("ul", { class: "notes", id: "notes-list" });

  const form = h(
    "form",
    { class: "note-form", novalidate: true },
    title,
    h("label", { class: "field", for: text.id }, h("span", {}, "Бележка"), text),
    picker.root,
    h("label", { class: "toggle wide" }, done, h("span", {}, "Свършено")),
    h("div", { class: "actions" }, save, fresh),
    status,
    other,
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    submit();
  });
  text.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submit();
    }
  });

  function edit(note) {
    editing = note ? { id: note.id, revision: note.revision, done: note.done } : null;
    text.value = note ? note.text : "";
    done.checked = note ? note.done === true : false;
    if (note?.student) picker.set(note.student.name, note.student.className);
    else picker.clear();
    title.textContent = note ? "Редакция на бележка" : "Нова бележка";
    other.hidden = true;
    say(status, "");
    renderList();
    text.focus();
  }

  function student() {
    const { name, classLetter } = picker.value();
    return name ? { name, className: classLetter } : null;
  }

  // One save of a note; resolves to the stored note or throws the till's refusal.
  function send(note, expectedRevision) {
    return app.api.post("/api/notes-save", { mutationId: newOperationId("note"), note, expectedRevision });
  }

  async function submit() {
    const body = text.value;
    if (!body.trim()) return say(status, "Въведете текст на бележката.", "error");
    const who = student();
    if (who && !who.className) return say(status, "Въведете и класа на ученика.", "error");
    const id = editing?.id ?? newOperationId("note");
    const note = { id, text: body, student: who, done: done.checked, deleted: false };
    try {
      await busy(save, "Записва се…", async () => {
        say(status, "Записва се…", "busy");
        await send(note, editing?.revision ?? 0);
        // The form goes back to a new note; changing a saved one is chosen with "Редактирай".
        await load();
        edit(null);
        say(status, "Бележката е записана.", "ok");
      });
    } catch (error) {
      // The draft stays in the editor; show what the other window saved.
      say(status, error.message, "error");
      await load().catch(() => {});
      const current = notes.find((n) => n.id === id);
      if (current && editing && current.revision !== editing.revision) {
        editing = { ...editing, revision: current.revision };
        replace(
          other,
          h("p", {}, h("b", {}, "Сега в бележката: "), current.deleted ? "(изтрита)" : current.text),
          h("p", { class: "meta" }, "Вашият текст е запазен горе. Запишете отново, за да замени този."),
        );
        other.hidden = false;
      }
    }
  }

  async function quick(note, change, button, label) {
    try {
      await busy(button, label, async () => {
        await send({ id: note.id, text: note.text, student: note.student ?? null, done: note.done, deleted: note.deleted === true, ...change }, note.revision);
        await load();
      });
    } catch (error) {
      say(listStatus, error.message, "error");
      load().catch(() => {});
    }
  }

  function renderList() {
    const shown = notes
      .filter((n) => !n.deleted)
      .sort((a, b) => Number(a.done) - Number(b.done) || String(b.updatedAt).localeCompare(String(a.updatedAt)));
    replace(
      list,
      shown.length
        ? shown.map((n) => {
            const toggle = h("button", { type: "button", class: "small" }, n.done ? "Отвори пак" : "Свършено");
            toggle.addEventListener("click", () => quick(n, { done: !n.done }, toggle, "Записва се…"));
            const remove = h("button", { type: "button", class: "small danger-outline" }, "Изтрий");
            remove.addEventListener("click", async () => {
              if (await ask({ title: "Изтриване на бележка", body: h("p", {}, n.text), confirm: "Изтрий", danger: true })) quick(n, { deleted: true }, remove, "Изтрива се…");
            });
            return h(
              "li",
              { class: `${n.done ? "done" : ""} ${editing?.id === n.id ? "editing" : ""}`.trim(), dataset: { noteId: n.id } },
              h("div", { class: "note-text" }, n.text),
              h(
                "div",
                { class: "meta" },
                n.student ? h("span", {}, `${n.student.name}, клас ${n.student.className}`) : null,
                h("span", {}, dateTime(n.updatedAt)),
              ),
              h("div", { class: "row-actions" }, h("button", { type: "button", class: "small", onclick: () => edit(n) }, "Редактирай"), toggle, remove),
            );
          })
        : h("li", { class: "empty" }, "Няма бележки."),
    );
  }

  async function load() {
    try {
      const result = await app.api.post("/api/notes-list", {});
      notes = Array.isArray(result) ? result : [];
      say(listStatus, "");
    } catch (error) {
      say(listStatus, error.message, "error");
    }
    renderList();
  }

  const el = h(
    "section",
    { class: "screen notes-screen", id: "screen-notes" },
    h("section", { class: "card" }, form),
    h("section", { class: "card" }, h("h2", {}, "Бележки"), listStatus, list),
  );
  return {
    id: "notes",
    title: "Бележки",
    el,
    show() {
      load();
    },
  };
}
