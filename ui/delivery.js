// Where a sale stands with Google: a short badge wherever a sale is shown, and the change
// or cancellation of a sale the till no longer edits itself (one kept in Google, or one
// approved for transfer), which goes out as a reviewed change: preview, what will be sent,
// submit, the queue's answer. A sale still waiting for its transfer keeps the change as a
// follow-up until Google confirms the sale.
import { newOperationId } from "./api.js";
import { ask, busy, h, notice } from "./dom.js";
import { DAY_NAMES, euro, parseEuro } from "./format.js";

const TRANSFER = {
  pending: ["pending", "Чака потвърждение от Google"],
  synced: ["synced", "Записана в Google"],
  conflict: ["conflict", "Прехвърлянето е отказано · нужен е преглед"],
  retired: ["retired", "Прехвърлянето е приключено"],
};
const CHANGE = {
  pending: ["pending", "Промяната чака Google"],
  applied: ["pending", "Промяната е приета · чака потвърждение"],
  conflict: ["conflict", "Промяната е отказана · нужен е преглед"],
};
const FOLLOWUP = {
  waiting: ["pending", "Промяната чака прехвърлянето"],
  dispatched: ["pending", "Промяната е свързана · изпраща се към Google"],
  conflict: ["conflict", "Промяната не е изпратена · нужен е преглед"],
};

// The till edits only its own sales that were never approved for transfer; any other
// change goes through Google (the till turns it into a follow-up while the transfer waits).
export function changesThroughGoogle(sale) {
  return sale?.readOnly === true || Boolean(sale?.transferState);
}

// An open change or follow-up holds the sale: the till takes no other change until it is
// confirmed, dismissed or reviewed.
export function changeHeld(sale) {
  return Boolean(CHANGE[sale?.googleChange?.state] || FOLLOWUP[sale?.followup?.state]);
}

// The held change that tells the most: a follow-up until it is bound, then its change.
function heldState(sale) {
  const change = sale?.googleChange;
  const followup = sale?.followup;
  // A follow-up whose change went out follows that change (a refusal is Google's).
  const sent = change && change.id === followup?.id;
  if (FOLLOWUP[followup?.state] && followup.state !== "dispatched" && !sent) return { label: FOLLOWUP[followup.state], error: followup.error || "" };
  if (followup?.state === "dispatched" && (!change || change.state === "pending")) return { label: FOLLOWUP.dispatched, error: change?.error || followup.error || "" };
  if (CHANGE[change?.state]) return { label: CHANGE[change.state], error: change.error || "" };
  return null;
}

// The sale's delivery state in one badge, or null for a sale with nothing to tell.
export function deliveryBadge(sale) {
  const held = heldState(sale);
  const transfer = TRANSFER[sale?.transferState];
  const [kind, text] = held?.label || transfer || (sale?.readOnly ? ["synced", "От Google"] : ["local", "Само на компютъра"]);
  const error = held?.error || "";
  return h("span", { class: `delivery ${kind}`, dataset: { delivery: kind }, title: error || text }, text);
}

// The reason a held change waits or was refused, to be read at the counter; null when none.
export function deliveryNote(sale) {
  const held = heldState(sale);
  return held?.error ? h("div", { class: `delivery-note ${held.label[0]}` }, held.error) : null;
}

const SPECIAL_CODE = { Обяд: "", Пържола: "П", Кюфте: "КФ", Кебапче: "КБ" };
const LUNCH_CHOICES = ["", "Обяд", "Пържола", "Кюфте", "Кебапче"];

function lunchName(value) {
  return value ? value : "без обяд";
}

// The change as the shared ledger takes it, from the preview and the chosen days.
export function changePayload(preview, { id, operation, days, operatorName }) {
  const sale = preview.sale || {};
  const config = preview.config || {};
  const payload = {
    saleId: id,
    targetSaleId: sale.saleId,
    expectedRevision: sale.revision,
    weekStart: config.weekStart,
    operation,
    localSnapshot: true,
    operatorName,
    prices: { lunchPrice: config.lunchPrice, specialPrice: config.specialPrice, snackPrice: config.snackPrice },
  };
  if (operation === "update") {
    payload.name = sale.name;
    payload.classLetter = sale.classLetter;
    payload.days = days.map((d) => ({ lunch: Boolean(d.lunch), snack: Boolean(d.snack), special: d.lunch ? SPECIAL_CODE[d.lunch] ?? "" : "" }));
    payload.weekLunch = days.every((d) => d.lunch);
    payload.weekSnack = days.every((d) => d.snack);
  }
  return payload;
}

function previewCents(preview, days) {
  const c = preview.config || {};
  let euros = 0;
  for (const d of days) {
    if (d.lunch) euros += d.lunch === "Обяд" ? Number(c.lunchPrice) || 0 : Number(c.specialPrice) || 0;
    if (d.snack) euros += Number(c.snackPrice) || 0;
  }
  return Math.round(euros * 100);
}

// Changes or cancels a sale through Google. Resolves to the queue's answer, or null.
export async function googleChange(app, sale, operation) {
  let preview;
  try {
    preview = await app.api.post("/api/google-sale-preview", { saleId: sale.saleId, reviewConflictId: "" }, { retry: false });
  } catch (error) {
    notice(error.message, "error");
    return null;
  }
  const waiting = preview.waitingTransfer === true;
  const cancel = operation === "cancel";
  const days = (preview.sale?.days || sale.days || []).slice(0, 5).map((d) => ({ lunch: d.lunch || "", snack: d.snack === true }));
  while (days.length < 5) days.push({ lunch: "", snack: false });
  const total = h("b", { id: "google-change-total" });
  const difference = h("span", { id: "google-change-difference" });
  const before = parseEuro(sale.total) ?? 0;
  const showTotal = () => {
    const cents = cancel ? 0 : previewCents(preview, days);
    total.textContent = euro(cents);
    const delta = cents - before;
    difference.textContent = delta === 0 ? "без разлика" : delta > 0 ? `доплащане ${euro(delta)}` : `за връщане ${euro(-delta)}`;
  };
  const was = days.map((d) => ({ ...d }));
  const rows = days.map((d, i) => {
    const lunch = h(
      "select",
      { id: `gc-lunch-${i}`, "aria-label": `${DAY_NAMES[i]} обяд`, disabled: cancel },
      LUNCH_CHOICES.map((v) => h("option", { value: v, selected: v === d.lunch }, lunchName(v))),
    );
    const snack = h("input", { type: "checkbox", id: `gc-snack-${i}`, checked: d.snack, disabled: cancel, "aria-label": `${DAY_NAMES[i]} закуска` });
    const row = h("tr", {}, h("th", {}, DAY_NAMES[i]), h("td", {}, lunch), h("td", {}, h("label", { class: "check" }, snack, " Закуска")));
    // The days that differ from the sale now are what the change sends.
    const mark = () => row.classList.toggle("changed", d.lunch !== was[i].lunch || d.snack !== was[i].snack);
    lunch.addEventListener("change", () => {
      d.lunch = lunch.value;
      mark();
      showTotal();
    });
    snack.addEventListener("change", () => {
      d.snack = snack.checked;
      mark();
      showTotal();
    });
    return row;
  });
  showTotal();
  const operatorName = app.operator();
  const c = preview.config || {};
  const prices = `обяд ${euro(Math.round(Number(c.lunchPrice) * 100))} · пържола, кюфте, кебапче ${euro(Math.round(Number(c.specialPrice) * 100))} · закуска ${euro(Math.round(Number(c.snackPrice) * 100))}`;
  const where = waiting
    ? "Покупката чака прехвърляне към Google и касата вече не я променя сама. Промяната се запазва и се изпраща, щом Google потвърди покупката:"
    : "Покупката е записана в Google и се променя само там. Касата изпраща следното и показва отговора:";
  const asked = ask({
    title: `${cancel ? "Анулиране" : "Промяна"} ${waiting ? "след прехвърлянето" : "в Google"}`,
    wide: true,
    danger: cancel,
    confirm: cancel ? "Изпрати анулирането" : "Изпрати промяната",
    body: [
      h("p", {}, h("b", {}, sale.name), ` · клас ${sale.classLetter} · сега ${sale.total}`),
      h("p", { class: "meta", id: "google-change-where" }, where),
      h("table", { class: "google-change-days" }, h("tbody", {}, rows)),
      h("p", { class: "meta", id: "google-change-sent" }, `Служител: ${operatorName || "—"} · цени: ${prices}`),
      h("p", {}, cancel ? "Покупката ще бъде анулирана. Нова сума: " : "Нова сума: ", total, " · ", difference),
    ],
  });
  // A change starts at the days; a cancellation at "Назад", so Enter alone sends nothing.
  if (!cancel) rows[0].querySelector("select").focus();
  if (!(await asked)) return null;
  if (!operatorName) {
    notice("Въведете служител, преди да изпратите промяната.", "error");
    return null;
  }
  const id = newOperationId(waiting ? "followup" : "gchange");
  const payload = changePayload(preview, { id, operation, days, operatorName });
  try {
    const answer = await app.api.post("/api/google-sale-submit", { saleId: id, localSaleId: sale.saleId, payload, context: preview });
    if (answer?.error) notice(answer.error, "warn");
    else if (answer?.state === "waiting") notice("Промяната е запазена. Изпраща се към Google, щом покупката бъде потвърдена.", "ok");
    else notice("Промяната е записана и чака потвърждение от Google.", "ok");
    await app.refresh().catch(() => {});
    return answer;
  } catch (error) {
    notice(error.message, "error");
    return null;
  }
}

// How staff settle a held change: a change Google refused is dismissed as a change (which
// closes its follow-up too); a follow-up that was never sent is dismissed by itself. A
// follow-up whose change went out waits for Google's answer. Null when nothing can be done.
export function settlement(sale) {
  const change = sale?.googleChange;
  const followup = sale?.followup;
  if (change?.state === "conflict") return { route: "/api/google-sale-dismiss", body: { id: change.id }, refused: true };
  if ((followup?.state === "waiting" || followup?.state === "conflict") && change?.id !== followup.id)
    return { route: "/api/sale-followup-dismiss", body: { id: followup.id, monthly: false }, refused: false };
  return null;
}

// The button that settles the sale's held change after a question, or null; `done` runs
// once the list is drawn anew.
export function settleButton(app, sale, done = () => {}) {
  const how = settlement(sale);
  if (!how) return null;
  const label = how.refused ? "Премахни отказа" : "Откажи промяната";
  const button = h("button", { type: "button", class: "small danger-outline settle", dataset: { settle: how.route.slice(5) } }, label);
  button.addEventListener("click", async () => {
    const yes = await ask({
      title: how.refused ? "Премахване на отказаната промяна" : "Отказ от запазената промяна",
      body: h("p", {}, how.refused ? "Отказаната промяна се премахва; покупката остава както е." : "Запазената промяна не се изпраща; покупката остава както е."),
      confirm: label,
      danger: true,
    });
    if (!yes) return done();
    try {
      await busy(button, "Изпраща се…", () => app.api.post(how.route, how.body));
      notice(how.refused ? "Отказаната промяна е премахната." : "Запазената промяна е отказана.", "ok");
    } catch (error) {
      notice(error.message, "error");
    }
    await app.refresh().catch(() => {});
    done();
  });
  return button;
}
