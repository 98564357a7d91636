// The shared archive of processed requests as the returns screen shows it: archiving and
// taking out of the archive (who and why), a change still waiting for Google or refused
// by it, the toggle that shows archived requests, and the header's count of requests that
// still wait. The till checks every change against the revision it saw.
import { newOperationId } from "./api.js";
import { askFields, h } from "./dom.js";

function stateOf(row) {
  return row?.archive && typeof row.archive === "object" ? row.archive : null;
}

// A change this till made that Google has not taken yet, or that Google refused.
export function openChange(row) {
  const a = stateOf(row);
  return a && (a.syncStatus === "pending" || a.syncStatus === "conflict") ? a : null;
}

// Archived for good: the list hides it unless asked. An open change always stays in sight.
export function archived(row) {
  const a = stateOf(row);
  return Boolean(a?.archived) && !openChange(row);
}

// State lines ({text, kind}) of the row's archive.
export function archiveLines(row) {
  const a = stateOf(row);
  if (!a) return [];
  const who = [a.operator, a.note].filter(Boolean).join(": ");
  if (a.syncStatus === "pending")
    return [{ text: `${a.archived ? "Архивиране" : "Изваждане от архива"} · чака Google`, kind: "warn" }];
  if (a.syncStatus === "conflict") {
    const error = a.receipt?.error || "Архивът е променен на друго място.";
    return [{ text: `Google отказа ${a.archived ? "архивирането" : "изваждането от архива"}: ${error}`, kind: "error" }];
  }
  return a.archived ? [{ text: `В архива${who ? ` · ${who}` : ""}`, kind: "muted" }] : [];
}

// The row's archive actions as [label, fn, kind, cls]; fn resolves to the till's answer.
// A change is offered only while the Google copy carries the shared archive; archiving only
// once nothing else is left to do for the request (settled), so no payout is hidden away.
export function archiveActions(app, row, { supported = false, settled = false } = {}) {
  const open = openChange(row);
  if (open?.syncStatus === "conflict")
    return [["Затвори отказа", () => app.api.post("/api/return-archive-dismiss", { id: open.operationId }), "archive-dismiss", "danger-outline"]];
  if (open || !row.processed || !supported) return [];
  const a = stateOf(row);
  if (!a?.archived && !settled) return [];
  return [[a?.archived ? "Извади от архива" : "Архивирай", () => archiveDialog(app, row), "archive", "secondary"]];
}

// Asks who and why, then records the change on the revision shown; null when staff went back.
export async function archiveDialog(app, row) {
  const a = stateOf(row);
  const archive = !a?.archived;
  const operationId = newOperationId("archive");
  let answer = null;
  const values = await askFields({
    title: archive ? "Архивиране на заявление" : "Изваждане от архива",
    intro: `${row.student || "Заявление"} · ${row.className || ""} · ${row.coupons || ""}`,
    fields: [
      { name: "operator", label: "Служител", value: app.operator(), required: true, maxlength: 120 },
      { name: "note", label: "Причина", required: true, maxlength: 1000, multiline: true },
    ],
    confirm: archive ? "Архивирай" : "Извади от архива",
    check: async (v) => {
      if (!v.operator.trim() || !v.note.trim()) return "Задай служител и причина.";
      answer = await app.api.post("/api/return-archive", {
        operationId,
        requestId: row.requestId,
        expectedRevision: Number.isInteger(a?.revision) ? a.revision : 0,
        archived: archive,
        operator: v.operator.trim(),
        note: v.note.trim(),
      });
      return "";
    },
  });
  return values ? answer : null;
}

export const ARCHIVE_TOLD = {
  archive: "Промяната на архива е записана и чака Google.",
  "archive-dismiss": "Отказът е затворен. Можеш да опиташ отново върху новото състояние.",
};

// "Покажи архивираните (n)"; onChange(shown) when it is switched.
export function archiveToggle(onChange) {
  const box = h("input", { type: "checkbox", id: "show-archived" });
  const text = h("span", {}, "Покажи архивираните");
  box.addEventListener("change", () => onChange(box.checked));
  return {
    el: h("label", { class: "toggle archive-toggle", for: "show-archived" }, box, text),
    shown: () => box.checked,
    count(n) {
      text.textContent = n ? `Покажи архивираните (${n})` : "Покажи архивираните";
    },
  };
}

// The header's count of requests that wait for a decision or a refund, on the returns tab.
export function returnBadge(app, nav) {
  // The tab keeps its name; the count is told as its description.
  const badge = h("span", { class: "tab-badge", id: "return-badge", "aria-hidden": "true", title: "Заявления, които чакат решение или връщане" });
  const render = () => {
    const tab = nav.querySelector('.tab[data-screen="returns"]');
    if (tab && badge.parentNode !== tab) tab.append(badge);
    const shown = app.state.boot?.returnBadge;
    const count = shown?.available === true && Number.isInteger(shown.count) ? shown.count : 0;
    badge.hidden = count === 0;
    badge.textContent = String(count);
    if (count) tab?.setAttribute("aria-description", `${count} чакащи заявления`);
    else tab?.removeAttribute("aria-description");
  };
  app.on(render);
  render();
  return nav;
}
