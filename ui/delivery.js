// Where a sale stands with Google: a short badge wherever a sale is shown, and the change
// or cancellation of a read-only sale, which goes to Google as a reviewed change (preview,
// what will be sent, submit, and the queue's answer).
import { newOperationId } from "./api.js";
import { ask, busy, h, notice, say } from "./dom.js";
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

// The sale's delivery state in one badge, or null for a sale with nothing to tell.
export function deliveryBadge(sale) {
  const change = CHANGE[sale?.googleChange?.state];
  const transfer = TRANSFER[sale?.transferState];
  const [kind, text] = change || transfer || (sale?.readOnly ? ["synced", "От Google"] : ["local", "Само на компютъра"]);
  const error = sale?.googleChange?.error || "";
  return h("span", { class: `delivery ${kind}`, dataset: { delivery: kind }, title: error || text }, text);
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

// Changes or cancels a read-only sale through Google. Resolves to the submitted change, or null.
export async function googleChange(app, sale, operation) {
  let preview;
  try {
    preview = await app.api.post("/api/google-sale-preview", { saleId: sale.saleId, reviewConflictId: "" }, { retry: false });
  } catch (error) {
    notice(error.message, "error");
    return null;
  }
  const days = (preview.sale?.days || sale.days || []).slice(0, 5).map((d) => ({ lunch: d.lunch || "", snack: d.snack === true }));
  while (days.length < 5) days.push({ lunch: "", snack: false });
  const total = h("b", { id: "google-change-total" });
  const difference = h("span", { id: "google-change-difference" });
  const before = parseEuro(sale.total) ?? 0;
  const showTotal = () => {
    const cents = operation === "cancel" ? 0 : previewCents(preview, days);
    total.textContent = euro(cents);
    const delta = cents - before;
    difference.textContent = delta === 0 ? "без разлика" : delta > 0 ? `доплащане ${euro(delta)}` : `за връщане ${euro(-delta)}`;
  };
  const rows = days.map((d, i) => {
    const lunch = h(
      "select",
      { id: `gc-lunch-${i}`, "aria-label": `${DAY_NAMES[i]} обяд`, disabled: operation === "cancel" },
      LUNCH_CHOICES.map((v) => h("option", { value: v, selected: v === d.lunch }, lunchName(v))),
    );
    const snack = h("input", { type: "checkbox", id: `gc-snack-${i}`, checked: d.snack, disabled: operation === "cancel", "aria-label": `${DAY_NAMES[i]} закуска` });
    lunch.addEventListener("change", () => {
      d.lunch = lunch.value;
      showTotal();
    });
    snack.addEventListener("change", () => {
      d.snack = snack.checked;
      showTotal();
    });
    return h("tr", {}, h("th", {}, DAY_NAMES[i]), h("td", {}, lunch), h("td", {}, h("label", { class: "check" }, snack, " Закуска")));
  });
  showTotal();
  const title = operation === "cancel" ? "Анулиране в Google" : "Промяна в Google";
  const yes = await ask({
    title,
    wide: true,
    danger: operation === "cancel",
    confirm: operation === "cancel" ? "Изпрати анулирането" : "Изпрати промяната",
    body: [
      h("p", {}, h("b", {}, sale.name), ` · клас ${sale.classLetter} · сега ${sale.total}`),
      h("p", { class: "meta" }, "Покупката е записана в Google и се променя само там. Касата изпраща следното и показва отговора:"),
      h("table", { class: "google-change-days" }, h("tbody", {}, rows)),
      h("p", {}, operation === "cancel" ? "Покупката ще бъде анулирана. Нова сума: " : "Нова сума: ", total, " · ", difference),
    ],
  });
  if (!yes) return null;
  const id = newOperationId("gchange");
  const payload = changePayload(preview, { id, operation, days, operatorName: app.operator() });
  try {
    const answer = await app.api.post("/api/google-sale-submit", { saleId: id, localSaleId: sale.saleId, payload, context: preview });
    notice(answer?.error ? answer.error : "Промяната е записана и чака потвърждение от Google.", answer?.error ? "warn" : "ok");
    await app.refresh().catch(() => {});
    return answer;
  } catch (error) {
    notice(error.message, "error");
    return null;
  }
}

// Dismisses a refused change or withdraws one Google has not accepted, after a question.
export async function settleChange(app, change, button, status) {
  const withdraw = change.state !== "conflict";
  const yes = await ask({
    title: withdraw ? "Оттегляне на промяната" : "Премахване на отказаната промяна",
    body: h("p", {}, withdraw ? "Промяната се оттегля окончателно; покупката остава непроменена." : "Отказаната промяна се премахва; покупката остава както е в Google."),
    confirm: withdraw ? "Оттегли" : "Премахни",
    danger: true,
  });
  if (!yes) return false;
  try {
    await busy(button, "Изпраща се…", () =>
      withdraw ? app.api.post("/api/google-change-withdraw", { id: change.id, operatorName: app.operator() }) : app.api.post("/api/google-sale-dismiss", { id: change.id }),
    );
    say(status, withdraw ? "Промяната е оттеглена." : "Промяната е премахната.", "ok");
    return true;
  } catch (error) {
    say(status, error.message, "error");
    return false;
  }
}
