// A refund's road from a request to cash in the parent's hand, as the returns screen shows
// it: the plan coupon by coupon before anything is committed, processing, cancellation of
// an unpaid refund, the payout (one refund, or several of one pupil together, with a part
// offset against paper coupons), and the review of a payout that disagrees with Google.
// The till keeps every rule; the page shows what it says and sends what staff confirmed.
import { askFields, h, notice, replace } from "./dom.js";
import { DAY_NAMES, dateTime, euro, longDate, parseEuro, shortDate, weekdayIndex } from "./format.js";

// The till takes no settlement above this many cents.
const SETTLEMENT_LIMIT = 1000000;

const ORIGIN = { google: "Google", local: "местна · чака прехвърляне" };

export function withoutPrefix(requestId) {
  return String(requestId ?? "").replace(/^google:/, "");
}

// The refund balance of a request: the queue record's, or the Google refund record's.
export function balanceFor(balances, requestId) {
  const id = withoutPrefix(requestId);
  return (balances || []).find((b) => b && withoutPrefix(b.requestId) === id) || null;
}

// One pupil as the till groups payouts: the name in lower case; the class without blanks,
// in upper case, a lone letter meaning first grade.
export function pupilKey(student, className) {
  let cls = String(className ?? "").replace(/\s+/g, "").toLocaleUpperCase("bg");
  if (/^[АБВГД]$/u.test(cls)) cls = `1${cls}`;
  return `${String(student ?? "").trim().toLocaleLowerCase("bg")}|${cls}`;
}

// A processed refund whose cash is still to be handed over.
export function payable(b) {
  if (!b || b.cancelled || b.cancellationPending || b.paymentReceiptUnconfirmed) return false;
  if (b.paidAt || b.paymentPending || b.paymentConflict || b.paidLocallyAt || b.paymentReviewedAt) return false;
  return b.syncStatus === undefined || b.syncStatus === "synced";
}

// A step this till recorded and Google has not yet taken or refused.
export function waiting(b) {
  if (!b) return false;
  return b.syncStatus === "pending" || Boolean(b.cancellationPending) || Boolean(b.paymentPending && !b.paymentConflict && !b.paymentReviewedAt);
}

// Only a confirmed refund with no payout started can be cancelled.
export function cancellable(b) {
  return payable(b);
}

// The cash and paper split of one refund; null for a plain cash payout.
export function settlementOf(totalCents, paperCents) {
  if (!paperCents) return null;
  return { version: 1, totalCents, paperCents, cashCents: totalCents - paperCents };
}

// The paper part as typed, checked against the refund's total: {cents} or {error}.
export function paperPart(text, totalCents) {
  if (!String(text ?? "").trim()) return { cents: 0 };
  const cents = parseEuro(text);
  if (cents === null || cents < 0 || cents > SETTLEMENT_LIMIT) return { error: "Въведете сума за хартиените купони, например 3,60." };
  if (cents > totalCents) return { error: "Хартиената част не може да е повече от сумата на връщането." };
  return { cents };
}

export function dayText(iso) {
  const i = weekdayIndex(iso);
  return `${i >= 0 && i < 5 ? DAY_NAMES[i] : ""} ${longDate(iso)}`.trim();
}

// "15.12 Обяд, 15.12 Закуска, 17.12 Кюфте"
export function couponLine(coupons) {
  return (Array.isArray(coupons) ? coupons : []).map((c) => `${shortDate(c.date)} ${c.type}`).join(", ");
}

function splitText(settlement) {
  return settlement ? `в брой ${euro(settlement.cashCents)} · с хартиени купони ${euro(settlement.paperCents)}` : "изцяло в брой";
}

// What a refund is waiting for or what went wrong, line by line, each {text, kind}.
export function stateLines(row, b) {
  const lines = [];
  const add = (text, kind = "") => text && lines.push({ text, kind });
  if (row.rejected) add("Отказано", "muted");
  if (row.cancelled || b?.cancelled) {
    const reason = b?.cancellation?.reason || b?.cancellationReason || "";
    add(`Анулирано${reason ? `: ${reason}` : ""}`, "muted");
    return lines;
  }
  const sync = b?.syncStatus ?? row.reserveStatus;
  if (sync === "pending") {
    add("Обработено на касата · чака Google", "warn");
    add(b?.error || row.reserveError, "warn");
  } else if (sync === "conflict") {
    add("Google отказа обработването", "error");
    add(b?.error || row.reserveError || "Нужно е сверяване на връщането.", "error");
  } else if (sync === "local") {
    add("Опитът е прекратен", "muted");
  } else if (b || row.processed) {
    add("Обработено", "ok");
  } else if (!row.rejected) {
    add("Чака обработка");
  }
  if (!b) return lines;
  if (b.cancellationPending) add("Анулирането чака потвърждение от Google.", "warn");
  if (b.paymentReceiptUnconfirmed) add("Google сверява разписката за изплащане. Не изплащай повторно.", "warn");
  if (b.paidAt) {
    add(`Изплатено ${dateTime(b.paidAt)}${b.paidBy ? ` · ${b.paidBy}` : ""} · ${splitText(b.settlement)}`, "ok");
  } else if (b.paymentConflict) {
    add(`Изплащането не съвпада с Google: ${b.paymentError || "нужно е сверяване."}`, "error");
  } else if (b.paymentPending) {
    add(`Изплатено на касата${b.paidBy ? ` от ${b.paidBy}` : ""} · ${splitText(b.settlement)} · чака потвърждение от Google`, "warn");
    add(b.paymentError, "warn");
  }
  if (b.paymentReviewedAt) add(`Изплащането е проверено ${dateTime(b.paymentReviewedAt)}: ${b.paymentReviewNote || ""}`, "muted");
  return lines;
}

// A dialog whose confirmation runs `send`; a refusal stays in the dialog in the till's words.
// Resolves to send's answer, or null when staff went back.
export async function confirmDialog(options, send) {
  let answer = null;
  const values = await askFields({
    ...options,
    check: async (v) => {
      const problem = options.validate?.(v);
      if (problem) return problem;
      answer = await send(v);
      return "";
    },
  });
  return values ? answer : null;
}

function planTable(plan) {
  const coupons = Array.isArray(plan.coupons) ? plan.coupons : [];
  return h(
    "table",
    { class: "plan", id: "refund-plan" },
    h("thead", {}, h("tr", {}, h("th", {}, "Ден"), h("th", {}, "Купон"), h("th", {}, "Покупка"), h("th", { class: "num" }, "Цена"))),
    h(
      "tbody",
      {},
      coupons.map((c) =>
        h("tr", {}, h("td", {}, dayText(c.date)), h("td", {}, c.type), h("td", { class: "meta" }, ORIGIN[c.origin] || c.origin || ""), h("td", { class: "num" }, euro(c.cents))),
      ),
    ),
    h("tfoot", {}, h("tr", {}, h("th", { colspan: 3 }, `Общо ${coupons.length} ${coupons.length === 1 ? "купон" : "купона"}`), h("td", { class: "num" }, euro(plan.cents)))),
  );
}

// The plan of a request before anything is committed; staff confirm its amount to process.
// Resolves to the till's answer, or null when staff went back.
export function processDialog(app, row, plan) {
  const checked = h("input", { type: "checkbox", id: "refund-checked" });
  const estimate = row.refundAmount && row.refundAmount !== euro(plan.cents) ? h("p", { class: "meta" }, `Ориентировъчно по заявлението: ${row.refundAmount}. Точната сума идва от цените на покупките.`) : null;
  return confirmDialog(
    {
      title: "Преглед на връщането",
      wide: true,
      body: [
        h("p", { class: "plan-who" }, h("b", {}, plan.student || row.student), ` · ${plan.className || row.className}`),
        h("p", { class: "meta" }, `Заявено: ${row.coupons || ""}`),
        planTable(plan),
        h("p", { class: "refund" }, "Сума за връщане: ", h("b", { class: "refund-amount", id: "refund-plan-total" }, euro(plan.cents))),
        estimate,
        plan.existing ? h("p", { class: "status warn" }, "Връщането вече е обработено с тези купони.") : null,
        h("label", { class: "toggle wide", for: "refund-checked" }, checked, h("span", {}, `Проверих купоните и сумата ${euro(plan.cents)}`)),
        h("p", { class: "meta" }, "Обработката записва връщането и го изпраща в Google. Парите се изплащат след потвърждението."),
      ],
      confirm: `Обработи ${euro(plan.cents)}`,
      focus: checked,
      validate: () => (checked.checked ? "" : "Отбележете, че купоните и сумата са проверени."),
    },
    () => app.api.post("/api/google-process", { requestId: row.requestId, plan, operator: app.operator() }),
  );
}

// The plan as staff saw it when they chose to cancel.
function shownPlan(b) {
  return { requestId: withoutPrefix(b.requestId), student: b.student, className: b.className, coupons: b.coupons, cents: b.cents };
}

export function cancelDialog(app, b) {
  return confirmDialog(
    {
      title: "Анулиране на обработено връщане",
      danger: true,
      body: [
        h("p", {}, h("b", {}, b.student), ` · ${b.className} · `, h("b", {}, euro(b.cents))),
        h("p", { class: "meta" }, couponLine(b.coupons)),
        h("p", {}, "Връщането още не е изплатено. След анулирането купоните остават на ученика и сумата не се изплаща."),
      ],
      fields: [{ name: "reason", label: "Причина", multiline: true, maxlength: 1000 }],
      confirm: "Анулирай връщането",
      validate: ({ reason }) => (reason.trim() ? "" : "Въведете причина за анулирането."),
    },
    ({ reason }) => app.api.post("/api/google-cancel", { requestId: b.requestId, reason: reason.trim(), operator: app.operator(), plan: shownPlan(b) }),
  );
}

// The payout of one refund, with the other unpaid refunds of the same pupil offered beside
// it; each may have a part offset against paper coupons, the rest is cash.
export function payoutDialog(app, first, others = []) {
  const all = [first, ...others.filter((b) => b !== first)];
  const lines = all.map((b, i) => {
    const pick = h("input", { type: "checkbox", checked: i === 0, "aria-label": `Изплати ${euro(b.cents)}` });
    const paper = h("input", { type: "text", class: "paper", inputmode: "decimal", placeholder: "0,00", autocomplete: "off", "aria-label": `Хартиени купони от ${euro(b.cents)}` });
    const cash = h("output", { class: "num cash" });
    const el = h(
      "tr",
      { dataset: { requestId: b.requestId } },
      h("td", {}, pick),
      h("td", { class: "wrap" }, couponLine(b.coupons)),
      h("td", { class: "num" }, euro(b.cents)),
      h("td", {}, paper),
      h("td", { class: "num" }, cash),
    );
    return { b, pick, paper, cash, el };
  });
  const totals = { total: h("td", { class: "num" }), paper: h("td", { class: "num", id: "payout-paper" }), cash: h("td", { class: "num", id: "payout-cash-sum" }) };
  const cashBig = h("b", { class: "refund-amount", id: "payout-cash" });
  const chosen = () => lines.filter((l) => l.pick.checked);
  const render = () => {
    let total = 0;
    let paperSum = 0;
    for (const l of lines) {
      const part = paperPart(l.paper.value, l.b.cents);
      l.paper.classList.toggle("invalid", Boolean(part.error));
      l.paper.disabled = !l.pick.checked;
      l.cash.textContent = part.error ? "—" : euro(l.b.cents - part.cents);
      l.el.classList.toggle("muted", !l.pick.checked);
      if (!l.pick.checked || part.error) continue;
      total += l.b.cents;
      paperSum += part.cents;
    }
    totals.total.textContent = euro(total);
    totals.paper.textContent = euro(paperSum);
    totals.cash.textContent = euro(total - paperSum);
    cashBig.textContent = euro(total - paperSum);
  };
  for (const [i, l] of lines.entries()) {
    l.pick.addEventListener("change", render);
    l.paper.addEventListener("input", render);
    // Enter in a paper field moves on; only the button itself records the payout.
    l.paper.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      const next = lines.slice(i + 1).find((n) => !n.paper.disabled);
      (next ? next.paper : l.paper.form?.querySelector("button[type=submit]"))?.focus();
    });
  }
  render();
  const problem = () => {
    if (!chosen().length) return "Изберете поне едно връщане за изплащане.";
    for (const l of chosen()) {
      const part = paperPart(l.paper.value, l.b.cents);
      if (part.error) {
        l.paper.focus();
        return part.error;
      }
    }
    return "";
  };
  const send = async () => {
    const items = chosen().map((l) => ({ b: l.b, settlement: settlementOf(l.b.cents, paperPart(l.paper.value, l.b.cents).cents) }));
    const operator = app.operator();
    if (items.length === 1) {
      const [{ b, settlement }] = items;
      return app.api.post("/api/google-paid", { requestId: b.requestId, operator, settlement });
    }
    return app.api.post("/api/google-paid-group", {
      operator,
      items: items.map(({ b, settlement }) => ({ requestId: b.requestId, cents: b.cents, student: b.student, className: b.className, ...(settlement ? { settlement } : {}) })),
    });
  };
  const table = h(
    "table",
    { class: "payout", id: "payout-table" },
    h("thead", {}, h("tr", {}, h("th", {}, ""), h("th", {}, "Купони"), h("th", { class: "num" }, "Сума"), h("th", {}, "Хартиени купони"), h("th", { class: "num" }, "В брой"))),
    h("tbody", {}, lines.map((l) => l.el)),
    h("tfoot", {}, h("tr", {}, h("th", { colspan: 2 }, "Общо"), totals.total, totals.paper, totals.cash)),
  );
  return confirmDialog(
    {
      title: all.length > 1 ? "Изплащане на връщания" : "Изплащане на връщане",
      wide: true,
      body: [
        h("p", { class: "plan-who" }, h("b", {}, first.student), ` · ${first.className}`),
        all.length > 1 ? h("p", { class: "meta" }, "Отметнатите връщания на ученика се изплащат заедно.") : null,
        h("div", { class: "table-wrap" }, table),
        h("p", { class: "refund" }, "Дайте в брой: ", cashBig),
        h("p", { class: "meta" }, "Хартиените купони, които родителят връща, се приспадат от сумата. Изплащането се отбелязва веднъж и чака потвърждение от Google."),
      ],
      confirm: "Изплатих сумата",
      focus: lines[0].paper,
      validate: problem,
    },
    send,
  );
}

// A Google refund record or a gateway receipt, as the staff member checks it.
function evidenceLines(e) {
  if (!e || typeof e !== "object") return [];
  const out = [];
  if (e.state !== undefined || e.operationId !== undefined) {
    out.push(`Отговор на Google: ${e.state || "без състояние"}${e.error ? ` · ${e.error}` : ""}`);
    if (e.operationId) out.push(h("span", {}, "Операция в отговора: ", h("code", {}, e.operationId)));
  }
  if (e.cancelled) {
    const c = e.cancellation || {};
    out.push(`В Google връщането е анулирано${c.cancelledAt ? ` ${dateTime(c.cancelledAt)}` : ""}${c.operator ? ` от ${c.operator}` : ""}${c.reason ? `: ${c.reason}` : ""}`);
  }
  if (e.paidAt) out.push(`В Google е изплатено ${dateTime(e.paidAt)}${e.paidBy ? ` от ${e.paidBy}` : ""} · ${splitText(e.settlement)}`);
  const receipt = e.paymentReceipt;
  if (receipt && typeof receipt === "object") {
    out.push(`Разписка в Google: ${receipt.cents !== undefined ? euro(receipt.cents) : "без сума"} · ${splitText(receipt.settlement)}`);
    out.push(h("span", {}, "Операция в разписката: ", receipt.operationId ? h("code", {}, receipt.operationId) : "няма"));
  }
  return out;
}

// What to compare: this till's payout against what Google shows.
export function conflictEvidence(b) {
  const local = [
    `На тази каса: ${euro(b.cents)} · ${splitText(b.settlement)}${b.paidLocallyAt ? ` · отбелязано ${dateTime(b.paidLocallyAt)}` : ""}${b.paidBy ? ` от ${b.paidBy}` : ""}`,
    b.paymentOperationId ? h("span", {}, "Операция на касата: ", h("code", {}, b.paymentOperationId)) : null,
  ];
  const remote = evidenceLines(b.paymentRemoteEvidence);
  const later = evidenceLines(b.paymentRemoteFinancialEvidence);
  const list = (items) => h("ul", { class: "evidence" }, items.filter(Boolean).map((x) => h("li", {}, x)));
  return h(
    "div",
    { class: "evidence-box", id: "payment-evidence" },
    h("p", { class: "status error" }, b.paymentError || "Нужно е сверяване на връщането."),
    h("p", {}, h("b", {}, "Какво да провериш:"), " дали парите са дадени, колко и под коя операция, в Google и в касата."),
    list(local),
    remote.length ? list(remote) : h("p", { class: "meta" }, "Google не е върнал подробности."),
    later.length ? [h("p", { class: "meta" }, "По-късно Google показва:"), list(later)] : null,
  );
}

export function reviewDialog(app, b) {
  return confirmDialog(
    {
      title: "Проверка на изплащането",
      wide: true,
      body: [
        h("p", {}, h("b", {}, b.student), ` · ${b.className} · ${couponLine(b.coupons)}`),
        conflictEvidence(b),
        h("p", { class: "meta" }, "Запишете какво установихте. След проверката тази каса не приема ново изплащане за това връщане."),
      ],
      fields: [{ name: "note", label: "Бележка от проверката", multiline: true, maxlength: 1000 }],
      confirm: "Запиши проверката",
      validate: ({ note }) => (note.trim() ? "" : "Въведете бележка от проверката."),
    },
    ({ note }) => app.api.post("/api/refund-payment-review", { requestId: b.requestId, note: note.trim(), operator: app.operator() }),
  );
}

// A short confirmation of what the till answered.
export function told(answer, kind) {
  if (kind === "paid" && answer?.records) kind = "group";
  const texts = {
    process: answer?.alreadyProcessed ? "Връщането вече е обработено." : "Връщането е обработено и чака Google.",
    cancel: answer?.alreadyCancelled ? "Връщането вече е анулирано." : "Анулирането е записано и чака Google.",
    paid: answer?.alreadyPaid ? "Връщането вече е изплатено." : "Изплащането е записано и чака потвърждение от Google.",
    group: `Изплащането на ${answer?.records?.length || "избраните"} връщания е записано и чака потвърждение от Google.`,
    review: "Проверката е записана.",
    recheck: "Обработването ще бъде проверено отново при следващата връзка с Google.",
    paper: "Хартиеното връщане е записано.",
    "paper-paid": "Изплащането на хартиеното връщане е записано.",
    "paper-cancel": "Хартиеното връщане е анулирано.",
    "paper-retire": "Електронният опит е прекратен.",
    decision: "Решението е записано.",
    "decision-recheck": "Решението ще бъде проверено отново при следващата връзка с Google.",
    "decision-dismiss": "Отказаното решение е премахнато.",
  };
  notice(texts[kind] || "");
}

// The state lines into a table cell.
export function renderState(cell, lines, refusal) {
  replace(
    cell,
    lines.map((l) => h("div", { class: `refund-line ${l.kind}`.trim() }, l.text)),
    refusal ? h("div", { class: "refund-line error refusal", role: "alert" }, refusal) : null,
  );
}
