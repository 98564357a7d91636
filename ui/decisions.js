// Decisions on a return request: "Реши" names the pupil the request belongs to (and
// optionally the purchases it is refunded from), "Откажи" rejects it with a reason. A
// decision on a shared request waits for Google; one that Google refused is checked
// again or, once Google's refusal is confirmed, given up.
import { ask, h, replace } from "./dom.js";
import { confirmDialog } from "./refunds.js";
import { euro } from "./format.js";

// Pupils shown before anything is searched; a search shows more of the ordered list.
const FIRST_PUPILS = 10;
const SEARCH_PUPILS = 30;

const open = (d) => d?.syncStatus === "pending" || d?.syncStatus === "conflict";

// Google's own refusal of this very decision: only then may staff give it up.
export function refusedByGoogle(d) {
  return d?.syncStatus === "conflict" && d?.receipt?.state === "conflict" && d?.receipt?.operationId === d?.operationId;
}

// The decision's lines for the state cell.
export function decisionLines(row) {
  const d = row.decision;
  if (!d || typeof d !== "object") return [];
  const lines = [];
  const add = (text, kind = "") => text && lines.push({ text, kind });
  const what = d.action === "reject" ? `Отказ: ${d.note || ""}` : `Решено: ${d.student || ""} · ${d.className || ""}`;
  if (d.syncStatus === "pending") {
    add(`${what} · чака Google`, "warn");
    add(d.error, "warn");
  } else if (d.syncStatus === "conflict") {
    add(`${what} · Google не прие решението`, "error");
    add(d.error || "Нужно е сверяване на решението.", "error");
  } else if (d.action === "resolve") {
    add(what, "muted");
  } else if (d.note) {
    add(`Причина: ${d.note}`, "muted");
  }
  if (d.action === "resolve" && Array.isArray(d.saleIds) && d.saleIds.length) add(`Само от ${d.saleIds.length} избрани покупки`, "muted");
  return lines;
}

// The row's decision buttons: [{label, fn, kind, cls}]; fn resolves to the till's answer
// or null when staff went back.
export function decisionActions(app, row, refund) {
  const d = row.decision;
  const out = [];
  if (open(d)) {
    if (d.syncStatus === "conflict")
      out.push({ label: "Свери решението", fn: () => app.api.post("/api/return-decision-recheck", { id: d.operationId }), kind: "decision-recheck" });
    if (refusedByGoogle(d))
      out.push({ label: "Откажи се от решението", fn: () => dismissDialog(app, row), kind: "decision-dismiss", cls: "danger-outline" });
    return out;
  }
  if (refund || row.processed || row.rejected || row.cancelled || row.reserveStatus) return out;
  out.push({ label: "Реши", fn: () => resolveDialog(app, row), kind: "decision" });
  out.push({ label: "Откажи", fn: () => rejectDialog(app, row), kind: "decision", cls: "danger-outline" });
  return out;
}

function requestLine(row) {
  return [h("p", {}, h("b", {}, row.originalStudent || row.student || ""), ` · ${row.originalClassName || row.className || ""}`), h("p", { class: "meta" }, row.coupons || "")];
}

function rejectDialog(app, row) {
  return confirmDialog(
    {
      title: "Отказ на заявлението",
      danger: true,
      body: requestLine(row),
      fields: [{ name: "note", label: "Причина за отказа", multiline: true, maxlength: 1000 }],
      confirm: "Откажи заявлението",
    },
    ({ note }) => app.api.post("/api/return-decision", { requestId: row.requestId, action: "reject", operator: app.operator(), note }),
  );
}

// Starts on "Назад": giving up a decision is not undone by another Enter.
async function dismissDialog(app, row) {
  const d = row.decision;
  const yes = await ask({
    title: "Отказ от решението",
    danger: true,
    body: [...requestLine(row), h("p", {}, `Google отказа решението: ${d.error || ""}`), h("p", {}, d.previous ? "Остава предишното решение." : "Заявлението остава без решение.")],
    confirm: "Откажи се от решението",
  });
  return yes ? app.api.post("/api/return-decision-dismiss", { id: d.operationId }) : null;
}

function purchaseText(p) {
  const coupons = (Array.isArray(p.coupons) ? p.coupons : []).map((c) => `${String(c.date).slice(8, 10)}.${String(c.date).slice(5, 7)} ${c.type}`);
  return `${p.student} · ${euro(Math.round(Number(p.total) * 100))} · ${coupons.join(", ")}`;
}

// Picks the pupil from the till's ordered list (search over it), optionally purchases.
async function resolveDialog(app, row) {
  const [{ students }, purchases] = await Promise.all([
    app.api.post("/api/return-candidates", { requestId: row.requestId }),
    app.api.post("/api/return-purchases", { requestId: row.requestId }).then((r) => r.purchases || [], () => []),
  ]);
  const pupils = Array.isArray(students) ? students : [];
  const search = h("input", { id: "decision-search", type: "search", autocomplete: "off", placeholder: "Търси ученик…", "aria-controls": "decision-pupils" });
  const list = h("div", { class: "decision-pupils", id: "decision-pupils", role: "radiogroup", "aria-label": "Ученик" });
  const boxes = purchases.map((p) => h("input", { type: "checkbox", name: "sale", value: p.saleId }));
  let picked = pupils[0]?.id ?? "";

  function shown() {
    const q = search.value.trim().toLocaleLowerCase("bg");
    if (!q) return pupils.slice(0, FIRST_PUPILS);
    return pupils.filter((p) => `${p.name} ${p.className}`.toLocaleLowerCase("bg").includes(q)).slice(0, SEARCH_PUPILS);
  }
  function draw() {
    const items = shown();
    if (items.length && !items.some((p) => p.id === picked)) picked = items[0].id;
    replace(
      list,
      items.length
        ? items.map((p) =>
            h(
              "label",
              { class: "decision-pupil" },
              h("input", { type: "radio", name: "pupil", value: p.id, checked: p.id === picked, onchange: () => (picked = p.id) }),
              h("span", {}, p.name),
              h("span", { class: "meta" }, p.className),
            ),
          )
        : h("p", { class: "meta" }, "Няма такъв ученик."),
    );
  }
  search.addEventListener("input", draw);
  // Enter in the search keeps the first pupil shown and moves on to the list.
  search.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    list.querySelector("input:checked")?.focus();
  });
  draw();

  return confirmDialog(
    {
      title: "Решение по заявлението",
      wide: true,
      body: [
        requestLine(row),
        h("label", { class: "field", for: "decision-search" }, h("span", {}, "Ученик (най-близките първи)"), search),
        list,
        purchases.length
          ? h(
              "fieldset",
              { class: "decision-sales" },
              h("legend", {}, "Само от тези покупки (по избор)"),
              purchases.map((p, i) => h("label", { class: "decision-sale" }, boxes[i], h("span", {}, purchaseText(p)))),
            )
          : null,
      ],
      fields: [{ name: "note", label: "Бележка (по избор)", multiline: true, maxlength: 1000 }],
      confirm: "Запиши решението",
      focus: search,
    },
    ({ note }) => {
      const saleIds = boxes.filter((b) => b.checked).map((b) => b.value);
      return app.api.post("/api/return-decision", {
        requestId: row.requestId,
        action: "resolve",
        operator: app.operator(),
        note,
        studentId: saleIds.length ? "" : picked,
        saleIds: saleIds.length ? saleIds : null,
      });
    },
  );
}
