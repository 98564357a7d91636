// Closing what no retry will fix: a transfer the shared ledger never accepted is retired
// (the purchase is cancelled here once Google confirms), a refused refund processing
// attempt is retired so the request can be processed anew, and a cancelled sale that was
// never sent is kept out of the transfer list. Outcomes other than "retired" stay listed
// until someone reviews them with a note.
import { newOperationId } from "./api.js";
import { askFields, busy, h, notice } from "./dom.js";

const OUTCOMES = {
  pending: "Заявено е приключване · чака потвърждение от Google.",
  retired: "Google потвърди приключването.",
  applied: "Google съобщава, че операцията е приета. Нужен е преглед.",
  conflict: "Google отказа приключването. Нужен е преглед.",
  reviewed: "Резултатът е прегледан.",
};

function button(label, cls, data, run) {
  const b = h("button", { type: "button", class: `small ${cls}`, dataset: data }, label);
  b.addEventListener("click", () => run(b));
  return b;
}

// Asks operator and reason, then sends; the dialog shows a refusal and stays open.
async function withReason(app, { title, intro, confirm, send }) {
  let answer = null;
  const values = await askFields({
    title,
    intro,
    confirm,
    danger: true,
    fields: [
      { name: "operator", label: "Служител", value: app.operator() || "", required: true, maxlength: 120 },
      { name: "note", label: "Причина", multiline: true, required: true, maxlength: 1000 },
    ],
    check: async (v) => {
      answer = await send(v);
      return "";
    },
  });
  return values ? answer : null;
}

// "Приключи" for a purchase whose transfer waits or was refused.
export function retireTransferButton(app, saleId, done = () => {}) {
  const operationId = newOperationId("retire");
  return button("Приключи", "danger-outline", { retire: saleId }, async () => {
    const answer = await withReason(app, {
      title: "Приключване на неприето прехвърляне",
      intro: "Google ще затвори старото прехвърляне, така че то никога да не бъде записано. Покупката се анулира тук след потвърждение.",
      confirm: "Приключи",
      send: (v) => app.api.post("/api/transfer-retire", { operationId, saleId, operator: v.operator, note: v.note }),
    });
    if (!answer) return;
    notice(OUTCOMES[answer.state] || "", answer.state === "conflict" || answer.state === "applied" ? "warn" : "ok");
    app.google?.soon?.();
    done();
  });
}

// "Изключи" for a cancelled sale that never went to Google.
export function excludeButton(app, candidate, done = () => {}) {
  const operationId = newOperationId("exclude");
  return button("Изключи", "secondary", { exclude: candidate.saleId }, async (b) => {
    const values = await askFields({
      title: "Изключване от прехвърляне",
      intro: "Отмененият запис остава само в историята на тази каса и не се изпраща към Google.",
      confirm: "Изключи",
      fields: [{ name: "operator", label: "Служител", value: app.operator() || "", required: true, maxlength: 120 }],
      check: (v) =>
        app.api.post("/api/reserve-exclude", { saleId: candidate.saleId, signature: candidate.signature, operator: v.operator, operationId }).then(() => ""),
    });
    if (!values) return;
    notice("Записът е изключен от прехвърляне.", "ok");
    done();
  });
}

const KINDS = { retirement: "Приключване на прехвърляне", "refund-attempt": "Приключване на опит за връщане", archive: "Архивиране на заявление" };

// The heading of an open device operation: what it is, and the purchase it is about when
// the list names it.
export function deviceTitle(item, listed = []) {
  if (!KINDS[item.kind]) return "";
  const target = item.targetSaleId ? listed.find((e) => !e.kind && e.saleId === item.targetSaleId) : null;
  return target?.name ? `${KINDS[item.kind]} · ${target.name}` : KINDS[item.kind];
}

const REVIEW_ROUTES = { retirement: "/api/transfer-retire-review", "refund-attempt": "/api/refund-attempt-review" };

async function review(app, item, done) {
  const values = await askFields({
    title: "Преглед на резултата",
    intro: item.label || "",
    confirm: "Прегледано",
    fields: [
      { name: "operator", label: "Служител", value: app.operator() || "", required: true, maxlength: 120 },
      { name: "note", label: "Бележка", multiline: true, required: true, maxlength: 1000 },
    ],
    check: (v) => app.api.post(REVIEW_ROUTES[item.kind], { id: item.operationId, operator: v.operator, note: v.note }).then(() => ""),
  });
  if (!values) return;
  notice(OUTCOMES.reviewed, "ok");
  done();
}

// The actions of an overview entry: a stuck transfer may be retired; a retirement's
// "applied" or "conflict" outcome waits for its review.
export function overviewActions(app, item, done = () => {}) {
  if (REVIEW_ROUTES[item.kind] && item.state === "conflict")
    return [button("Прегледай", "danger-outline", { review: item.operationId }, () => review(app, item, done))];
  if (!item.kind && item.operationKind === "transfer" && item.state === "conflict" && !item.monthlyId)
    return [retireTransferButton(app, item.saleId, done)];
  return [];
}

// A transfer row: retire a refused one, exclude a cancelled never-sent one.
export function transferActions(app, candidate, done = () => {}) {
  if (candidate.state === "conflict") return [retireTransferButton(app, candidate.saleId, done)];
  if (candidate.canExclude) return [excludeButton(app, candidate, done)];
  return [];
}

// A refund record whose processing Google refused and no payout touched.
export function refusedAttempt(record) {
  return record?.syncStatus === "conflict" && record?.processReceipt?.state === "conflict" && !record?.paymentOperationId && !record?.paidAt;
}

// The returns screen: retire the refused attempt, and review the retirement's outcome
// when Google did not retire it.
export function attemptActions(app, row, record, done = () => {}) {
  if (!refusedAttempt(record)) return [];
  const operationId = newOperationId("attempt");
  const retire = button("Приключи опита", "danger-outline", { attemptRetire: row.requestId }, async () => {
    const answer = await withReason(app, {
      title: "Приключване на отказания опит",
      intro: "Google ще затвори отказания опит; след потвърждение заявлението може да се обработи отново.",
      confirm: "Приключи опита",
      send: (v) => app.api.post("/api/refund-attempt-retire", { operationId, requestId: row.requestId, operator: v.operator, note: v.note }),
    });
    if (!answer) return;
    notice(OUTCOMES[answer.state] || "", "ok");
    app.google?.soon?.();
    done();
  });
  const check = button("Прегледай резултата", "secondary", { attemptReview: row.requestId }, async (b) => {
    const view = await busy(b, "…", () => app.api.post("/api/sync-overview", {}, { retry: false })).catch((e) => {
      notice(e.message, "error");
      return null;
    });
    const item = (view?.unresolved || []).find((e) => e.kind === "refund-attempt" && e.requestId === row.requestId && e.state === "conflict");
    if (!item) return notice(view ? "Няма резултат за преглед; проверката още чака Google." : "", view ? "ok" : "error");
    await review(app, item, done);
  });
  return [retire, check];
}
