// The till's refund routes answered from the page's side, in the shapes the till gives: the
// refund view with its balances (RPC getReturnViewData), the preview, processing,
// cancellation, re-check, payouts and the payout review. A small model keeps what the
// routes changed, so the page's next read shows it the way the till would; every request
// the page sent is kept in `calls` by route. Tests that run against a real till with its
// gateway can drop stubRefunds and build the same requests through the till instead.

const DAY_NAMES = ["Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък"];

export function euro(cents) {
  const abs = Math.abs(cents);
  return `${cents < 0 ? "-" : ""}${Math.floor(abs / 100)},${String(abs % 100).padStart(2, "0")} €`;
}

function weekday(iso) {
  const [y, m, d] = iso.split("-").map(Number);
  return (new Date(Date.UTC(y, m - 1, d)).getUTCDay() + 6) % 7;
}

const bgDate = (iso) => iso.split("-").reverse().join(".");

// The request's coupon text: "Понеделник – 14.12.2026 → Обяд + Закуска | Сряда – ...".
export function couponText(items) {
  const byDate = new Map();
  for (const { date, menu } of items) byDate.set(date, [...(byDate.get(date) || []), menu]);
  return [...byDate.keys()]
    .sort()
    .map((date) => `${DAY_NAMES[weekday(date)]} – ${bgDate(date)} → ${byDate.get(date).join(" + ")}`)
    .join(" | ");
}

const RATES = { Обяд: 360, "Специално меню": 450, Закуска: 200 };
const fold = (menu) => (["Пържола", "Кюфте", "Кебапче"].includes(menu) ? "Специално меню" : menu);

// A row of the refund view for a request not yet processed; items [{date, menu}].
export function requestRow({ requestId, student, className, items, source = "local", submittedAtMs = Date.UTC(2026, 11, 14, 8, 0) }) {
  const t = new Date(submittedAtMs);
  const pad = (n) => String(n).padStart(2, "0");
  return {
    source,
    requestId,
    processed: false,
    student,
    className,
    coupons: couponText(items),
    status: "ВАЛИДНО",
    totalCoupons: String(items.length),
    refundAmount: euro(items.reduce((sum, i) => sum + (RATES[fold(i.menu)] || 0), 0)),
    submittedAt: `${pad(t.getDate())}.${pad(t.getMonth() + 1)}.${t.getFullYear()} ${pad(t.getHours())}:${pad(t.getMinutes())}:00`,
    submittedAtMs,
    lateApproved: false,
  };
}

// A refund plan; coupons [{saleId, date, type, cents, origin}] (dayIndex from the date).
export function plan({ requestId, student, className, coupons }) {
  const full = coupons.map((c) => ({ saleId: c.saleId, date: c.date, type: c.type, dayIndex: weekday(c.date), cents: c.cents, origin: c.origin || "google" }));
  return { requestId: requestId.replace(/^google:/, ""), student, className, coupons: full, cents: full.reduce((s, c) => s + c.cents, 0) };
}

// The balance view of a refund queue record: the plan overlaid by the record's fields.
export function balance(requestId, thePlan, fields = {}) {
  return {
    ...thePlan,
    requestId,
    createdAt: "2026-12-14T09:00:00+02:00",
    paidAt: "",
    paidBy: "",
    syncStatus: "synced",
    error: "",
    ...fields,
  };
}

// The view row of a request with its queue record, as the refund view merges them.
function merged(row, b) {
  if (!b) return row;
  return {
    ...row,
    processed: b.syncStatus === "synced",
    cancelled: Boolean(b.cancelled),
    reserveStatus: b.syncStatus,
    reserveError: b.error || "",
    refundAmount: euro(b.cents),
    refundCents: b.cents,
    relatedSaleIds: [],
  };
}

const reply = (result) => ({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify({ ok: true, result, warning: "" }) });
const refusal = (error) => ({ status: 400, contentType: "application/json; charset=utf-8", body: JSON.stringify({ error }) });

// rows: refund view rows; plans: {requestId: plan}; balances: refund balances;
// refuse: {"/api/...": message} or {"/api/...": {requestId: message}}.
export async function stubRefunds(page, { rows = [], plans = {}, balances = [], refuse = {} } = {}) {
  const model = { rows, plans, balances, refuse, calls: {} };
  const find = (requestId) => model.balances.find((b) => b.requestId === requestId || b.requestId === `google:${requestId}`);
  const view = () => ({
    ok: true,
    sourceSheet: "Локална база и Google",
    formDelivery: null,
    google: {},
    updatedAt: "14.12.2026 10:00",
    requests: model.rows.map((r) => merged(r, find(r.requestId))),
    refundBalances: model.balances,
  });
  const stamp = "2026-12-14T10:05:00+02:00";
  const handlers = {
    "/api/google-preview": ({ requestId }) => {
      const b = find(requestId);
      return b ? { ...model.plans[requestId], existing: true } : model.plans[requestId];
    },
    "/api/google-process": ({ requestId, plan: given, operator }) => {
      if (find(requestId)) return { ok: true, alreadyProcessed: true };
      model.balances.push(balance(requestId, given, { operator, syncStatus: "pending" }));
      return { ok: true, queued: true };
    },
    "/api/google-cancel": ({ requestId, reason, operator }) => {
      Object.assign(find(requestId), { cancellationPending: true, cancellationReason: reason, cancellationOperator: operator });
      return { ok: true, queued: true };
    },
    "/api/refund-process-recheck": ({ requestId }) => {
      Object.assign(find(requestId), { syncStatus: "pending", error: "Резултатът се проверява" });
      return { ok: true };
    },
    "/api/google-paid": ({ requestId, operator, settlement }) => {
      const b = find(requestId);
      Object.assign(b, { paymentPending: true, paidBy: operator, paidLocallyAt: stamp, paymentOperationId: `mac_${"ab".repeat(32)}` }, settlement ? { settlement } : {});
      return { ok: true, queued: true };
    },
    "/api/google-paid-group": ({ items, operator }) => {
      for (const item of items) handlers["/api/google-paid"]({ requestId: item.requestId, operator, settlement: item.settlement || null });
      return { ok: true, queued: true, records: items.map((i) => find(i.requestId)), recordedAt: stamp, operator };
    },
    "/api/refund-payment-review": ({ requestId, note, operator }) => {
      Object.assign(find(requestId), { paymentConflict: false, paymentPending: false, paymentReviewedAt: stamp, paymentReviewedBy: operator, paymentReviewNote: note });
      return { ok: true };
    },
    "/api/google-balances": () => ({ records: model.balances }),
  };

  await page.route("**/api/rpc", (route) => {
    if (route.request().postDataJSON()?.method !== "getReturnViewData") return route.fallback();
    return route.fulfill(reply(view()));
  });
  for (const [path, handle] of Object.entries(handlers)) {
    await page.route(`**${path}`, (route) => {
      const body = route.request().postDataJSON() || {};
      (model.calls[path] ||= []).push(body);
      const refused = model.refuse[path];
      const message = typeof refused === "object" && refused ? refused[body.requestId] : refused;
      return route.fulfill(message ? refusal(message) : reply(handle(body)));
    });
  }
  return model;
}
