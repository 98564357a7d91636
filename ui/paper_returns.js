// Paper returns on the returns screen: a request whose coupons the parent handed back on
// paper is processed coupon by coupon (the printed reference and the verified price of
// each), then paid out in cash (optionally part offset against paper coupons) or
// cancelled with a reason; a request can also have its electronic attempt closed. The
// till keeps every rule and may answer a refusal (applied false) in its own words.
import { newOperationId } from "./api.js";
import { h } from "./dom.js";
import { addDays, dateTime, euro, parseEuro, shortDate } from "./format.js";
import { confirmDialog, couponLine, dayText, paperPart, settlementOf, withoutPrefix } from "./refunds.js";

// The paper records by request id, as the last read of the registry gave them.
let records = new Map();

// Read after the refund view: only when a row is a paper return, from the shared
// registry's cached copy that the view carries, else from the till's own registry.
export async function loadPaperLedger(app, view) {
  const rows = Array.isArray(view?.requests) ? view.requests : [];
  if (!rows.some((r) => r.paperReturn)) {
    records = new Map();
    return;
  }
  let list = view?.google?.paperRecords;
  if (!Array.isArray(list)) {
    try {
      const ledger = await app.api.rpc("getPaperReturnLedger");
      list = Array.isArray(ledger?.records) ? ledger.records : [];
    } catch {
      // Without the registry the rows show what the refund view says.
      list = [];
    }
  }
  records = new Map(list.map((r) => [withoutPrefix(r.requestId), r]));
}

export function paperRecordOf(row) {
  return records.get(withoutPrefix(row?.requestId)) || null;
}

// State lines of a paper return for the row's cell; null when the row is none.
export function paperLines(row) {
  const record = paperRecordOf(row);
  if (!row?.paperReturn && !record) return null;
  const lines = [{ kind: "ok", text: `Хартиени купони · ${euro(record?.cents ?? row.refundCents ?? 0)}` }];
  if (record?.cancelled || row.cancelled) lines.push({ kind: "muted", text: `Анулирано${record?.cancellation?.reason ? `: ${record.cancellation.reason}` : ""}` });
  else if (record?.paidAt) lines.push({ kind: "ok", text: `Изплатено от ${record.paidBy || "служител"}` });
  else lines.push({ kind: "warn", text: "Чака изплащане в брой" });
  return lines;
}

// The till answers a refusal as applied false: it stays in the dialog, and the next try
// is a new operation (the refused one keeps its answer for good).
function mutation(app, method) {
  let operationId = newOperationId("paper");
  return async (data) => {
    const answer = await app.api.rpc(method, [{ operationId, operator: app.operator(), ...data }]);
    if (answer && answer.applied === false) {
      operationId = newOperationId("paper");
      throw new Error(answer.reason || "Действието не е прието.");
    }
    return answer;
  };
}

// The buttons of a paper return's row through add(label, fn, kind, cls).
export function paperActions(app, row, add) {
  const record = paperRecordOf(row);
  if (record) {
    if (!record.paidAt && !record.cancelled) {
      add(`Изплати ${euro(record.cents)}`, () => payDialog(app, record), "paper-paid", "primary");
      add("Анулирай", () => cancelDialog(app, record), "paper-cancel", "danger-outline");
    }
    return;
  }
  // The till refuses paper while a decision on the request waits for Google or was refused.
  const deciding = ["pending", "conflict"].includes(row.decision?.syncStatus);
  if (row.processed || row.rejected || row.cancelled || row.reserveStatus || deciding) return;
  add("Хартиени купони", () => processDialog(app, row), "paper");
  if (!row.processingAttemptClosure) add("Прекрати ел. опит", () => retireDialog(app, row), "paper-retire");
}

async function processDialog(app, row) {
  const preview = await app.api.rpc("getPaperReturnPreview", [row.requestId]);
  const confirmed = h("input", { type: "checkbox", id: "paper-confirmed" });
  const coupons = Array.isArray(preview?.coupons) ? preview.coupons : [];
  const lines = coupons.map((c, i) => {
    const reference = h("input", { type: "text", class: "paper-reference", autocomplete: "off", maxlength: 120, "aria-label": `Номер на купон ${i + 1}` });
    const price = h("input", { type: "text", class: "paper-price", inputmode: "decimal", placeholder: "3,60", autocomplete: "off", "aria-label": `Проверена цена на купон ${i + 1}` });
    const el = h("tr", {}, h("td", {}, dayText(c.date)), h("td", {}, c.type), h("td", {}, reference), h("td", {}, price));
    return { c, reference, price, el };
  });
  const total = h("b", { class: "refund-amount", id: "paper-total" });
  const render = () => {
    const cents = lines.reduce((acc, l) => acc + (parseEuro(l.price.value) || 0), 0);
    total.textContent = euro(cents);
  };
  for (const [i, l] of lines.entries()) {
    l.price.addEventListener("input", render);
    // Enter moves to the next field; only the button itself processes.
    for (const [field, next] of [
      [l.reference, l.price],
      [l.price, lines[i + 1]?.reference],
    ])
      field.addEventListener("keydown", (e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        (next || confirmed).focus();
      });
  }
  render();
  const send = mutation(app, "processPaperReturn");
  return confirmDialog(
    {
      title: "Хартиени купони",
      wide: true,
      body: [
        h("p", { class: "plan-who" }, h("b", {}, preview.student || row.student), ` · ${preview.className || row.className}`),
        h("p", { class: "meta" }, `Заявено: ${row.coupons || ""}`),
        h(
          "div",
          { class: "table-wrap" },
          h(
            "table",
            { class: "plan", id: "paper-coupons" },
            h("thead", {}, h("tr", {}, ["Ден", "Купон", "Номер на купона", "Проверена цена"].map((t) => h("th", {}, t)))),
            h("tbody", {}, lines.map((l) => l.el)),
          ),
        ),
        h("p", { class: "refund" }, "Сума за връщане: ", total),
        h("label", { class: "toggle wide", for: "paper-confirmed" }, confirmed, h("span", {}, "Хартиените купони са предадени и проверени")),
      ],
      fields: [{ name: "reason", label: "Основание", value: "Върнати хартиени купони", maxlength: 1000 }],
      confirm: "Обработи хартиените купони",
      focus: lines[0]?.reference,
      validate: () => {
        for (const l of lines) {
          const cents = parseEuro(l.price.value);
          if (!l.reference.value.trim()) return "Въведете номера на всеки хартиен купон.";
          if (cents === null || cents < 1) return "Въведете проверената цена на всеки купон, например 3,60.";
        }
        return confirmed.checked ? "" : "Потвърдете, че хартиените купони са предадени и проверени.";
      },
    },
    ({ reason }) =>
      send({
        requestId: row.requestId,
        revision: preview.revision,
        reason,
        confirmedPaper: true,
        coupons: lines.map((l) => ({ date: l.c.date, type: l.c.type, reference: l.reference.value, cents: parseEuro(l.price.value) })),
      }),
  );
}

function payDialog(app, record) {
  const given = h("input", { type: "checkbox", id: "paper-cash-given" });
  const paper = h("input", { type: "text", class: "paper", id: "paper-part", inputmode: "decimal", placeholder: "0,00", autocomplete: "off", "aria-label": "Част с хартиени купони" });
  const cash = h("b", { class: "refund-amount", id: "paper-cash" });
  const render = () => {
    const part = paperPart(paper.value, record.cents);
    paper.classList.toggle("invalid", Boolean(part.error));
    cash.textContent = part.error ? "—" : euro(record.cents - part.cents);
  };
  paper.addEventListener("input", render);
  render();
  const send = mutation(app, "payPaperReturn");
  return confirmDialog(
    {
      title: "Изплащане на хартиено връщане",
      body: [
        h("p", { class: "plan-who" }, h("b", {}, record.student), ` · ${record.className} · `, h("b", {}, euro(record.cents))),
        h("p", { class: "meta" }, couponLine(record.coupons)),
        h("label", { class: "field", for: "paper-part" }, h("span", {}, "Приспаднати хартиени купони (по желание)"), paper),
        h("p", { class: "refund" }, "Дайте в брой: ", cash),
        h("label", { class: "toggle wide", for: "paper-cash-given" }, given, h("span", {}, "Предадох лично парите")),
      ],
      fields: [{ name: "reason", label: "Основание", value: "Изплащане в брой", maxlength: 1000 }],
      confirm: "Изплатих сумата",
      focus: paper,
      validate: () => paperPart(paper.value, record.cents).error || (given.checked ? "" : "Потвърдете, че парите са предадени лично."),
    },
    ({ reason }) => {
      const settlement = settlementOf(record.cents, paperPart(paper.value, record.cents).cents);
      return send({ requestId: record.requestId, revision: record.revision, cents: record.cents, reason, cashGiven: true, ...(settlement ? { settlement } : {}) });
    },
  );
}

function cancelDialog(app, record) {
  const send = mutation(app, "cancelPaperReturn");
  return confirmDialog(
    {
      title: "Анулиране на хартиено връщане",
      danger: true,
      body: [h("p", {}, h("b", {}, record.student), ` · ${record.className} · `, h("b", {}, euro(record.cents))), h("p", { class: "meta" }, couponLine(record.coupons))],
      fields: [{ name: "reason", label: "Причина", multiline: true, maxlength: 1000 }],
      confirm: "Анулирай хартиеното връщане",
      validate: ({ reason }) => (reason.trim() ? "" : "Въведете причина за анулирането."),
    },
    ({ reason }) => send({ requestId: record.requestId, revision: record.revision, cents: record.cents, reason }),
  );
}

async function retireDialog(app, row) {
  const preview = await app.api.rpc("getReturnAttemptPreview", [row.requestId]);
  const send = mutation(app, "retireReturnAttempt");
  return confirmDialog(
    {
      title: "Прекратяване на електронния опит",
      danger: true,
      body: [
        h("p", {}, h("b", {}, preview.student || row.student), ` · ${preview.className || row.className}`),
        h("p", {}, "Заявлението няма да се обработва електронно; остава само хартиеният път."),
      ],
      fields: [{ name: "reason", label: "Причина", multiline: true, maxlength: 1000 }],
      confirm: "Прекрати опита",
      validate: ({ reason }) => (reason.trim() ? "" : "Въведете причина."),
    },
    ({ reason }) => send({ requestId: row.requestId, revision: preview.revision, reason }),
  );
}

// The paper coupons the shared registry holds for the week's days, as the kitchen reads
// them from the last copy of Google; null when there is none to show.
export function paperKitchenNote(summary, week) {
  if (!summary?.available || !week || !summary.byDate) return null;
  const days = [0, 1, 2, 3, 4].map((i) => addDays(week, i));
  const items = [];
  for (const day of days)
    for (const [type, count] of Object.entries(summary.byDate[day] || {}))
      if (count) items.push(items.length ? ", " : "", `${shortDate(day)} ${type} `, h("b", {}, String(count)));
  if (!items.length) return null;
  return h("p", { class: "meta", id: "paper-kitchen" }, h("b", {}, "Върнати хартиени купони за седмицата: "), items, summary.asOf ? ` · към ${dateTime(summary.asOf)}` : "");
}
