// Name field with suggestions from the pupil list, and the class field beside it.
// Keyboard: type, ArrowDown/ArrowUp to move, Enter to take the marked pupil (which fills
// the class), Escape to close the list. A name that is not in the list may be typed as it is.
// A typed class narrows the suggestions to it; a Latin class letter becomes its Cyrillic twin.
import { h } from "./dom.js";
import { classText } from "./format.js";
import { matchStudents } from "./sale_form.js";

let counter = 0;

export function pupilPicker({ students, secondGrade = () => true, onPick = () => {}, onEnter = () => {}, onInput = () => {}, label = "Ученик" }) {
  const id = `pupil-${++counter}`;
  const name = h("input", {
    id: `${id}-name`,
    class: "pupil-name",
    type: "text",
    autocomplete: "off",
    spellcheck: "false",
    role: "combobox",
    "aria-autocomplete": "list",
    "aria-expanded": "false",
    "aria-controls": `${id}-list`,
    placeholder: "Име на ученика",
    maxlength: 120,
  });
  const cls = h("input", {
    id: `${id}-class`,
    class: "pupil-class",
    type: "text",
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "А, 2Б…",
    maxlength: 4,
  });
  const list = h("ul", { id: `${id}-list`, class: "suggestions", role: "listbox", hidden: true });
  let items = [];
  let active = -1;

  function close() {
    list.hidden = true;
    name.setAttribute("aria-expanded", "false");
    name.removeAttribute("aria-activedescendant");
    items = [];
    active = -1;
  }

  function mark(index) {
    active = index;
    [...list.children].forEach((li, i) => li.setAttribute("aria-selected", String(i === index)));
    if (index >= 0) {
      name.setAttribute("aria-activedescendant", `${id}-opt-${index}`);
      list.children[index]?.scrollIntoView({ block: "nearest" });
    }
  }

  function pick(student) {
    name.value = student.name;
    cls.value = student.classLetter;
    close();
    onInput();
    onPick(student);
  }

  function update() {
    items = matchStudents(students(), name.value, { secondGrade: secondGrade(), classLetter: cls.value.trim() });
    list.replaceChildren(
      ...items.map((s, i) =>
        h(
          "li",
          {
            id: `${id}-opt-${i}`,
            role: "option",
            "aria-selected": "false",
            onmousedown: (e) => {
              e.preventDefault();
              pick(s);
            },
          },
          h("span", { class: "s-name" }, s.name),
          h("span", { class: "s-class" }, `клас ${s.classLetter}`),
        ),
      ),
    );
    const open = items.length > 0;
    list.hidden = !open;
    name.setAttribute("aria-expanded", String(open));
    mark(open ? 0 : -1);
  }

  name.addEventListener("input", () => {
    update();
    onInput();
  });
  cls.addEventListener("input", () => {
    const twin = classText(cls.value);
    if (twin !== cls.value) {
      const at = cls.selectionStart;
      cls.value = twin;
      cls.setSelectionRange(at, at);
    }
    if (document.activeElement === name || !list.hidden) update();
    onInput();
  });
  name.addEventListener("blur", () => setTimeout(close, 0));
  name.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (list.hidden) update();
      if (!items.length) return;
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      mark((active + step + items.length) % items.length);
    } else if (e.key === "Enter" && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      if (!list.hidden && active >= 0 && items[active]) pick(items[active]);
      else onEnter("name");
    } else if (e.key === "Escape" && !list.hidden) {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });
  cls.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      onEnter("class");
    }
  });

  const root = h(
    "div",
    { class: "pupil-picker" },
    h("label", { class: "field grow", for: name.id }, h("span", {}, label), h("div", { class: "combo" }, name, list)),
    h("label", { class: "field class-field", for: cls.id }, h("span", {}, "Клас"), cls),
  );

  return {
    root,
    name,
    cls,
    value: () => ({ name: name.value.trim(), classLetter: cls.value.trim() }),
    set(n, c) {
      name.value = n ?? "";
      cls.value = c ?? "";
      close();
      onInput();
    },
    clear() {
      name.value = "";
      cls.value = "";
      close();
      onInput();
    },
    focus() {
      name.focus();
    },
  };
}
