// Changes of a sale the till no longer edits itself, through the page and the built till in
// the local synthetic mode against the gateway simulator: a sale delivered and bound is
// changed in Google once; a change of a sale whose transfer still waits is kept as a
// follow-up, sent once the transfer is confirmed, or shown as a conflict staff dismiss.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { openPage, shot } from "./till.mjs";


let browser;
let sim;
let till;
let setup;
before(async () => {
  setup = await simulatedCounter();
  ({ browser, sim, till } = setup);
  await till.post("/api/settings", { autoGoogleSales: true });
});
after(() => setup?.stop());

// The sale as the page gets it.
async function uiSale(id) {
  return (await till.rpc("getBootstrapData")).sales.find((s) => s.saleId === id);
}

const until = (done, what, limit) => cyclesUntil(till, done, what, limit);

async function changesOf(targetSaleId) {
  const { applications } = await sim.control("GET", "applications");
  return Object.values(applications).filter((a) => a.kind === "saleChange" && a.saleId === targetSaleId);
}

const sharedRow = async (id) => (await sim.control("GET", "ledger")).sales.find((s) => s.id === id);

// Opens the sale's dialog from the keyboard: its change button, then Enter.
async function openDialog(page, id, button) {
  const row = page.locator(`tr[data-sale-id="${id}"]`);
  await row.getByRole("button", { name: button }).focus();
  await page.keyboard.press("Enter");
  await page.locator("dialog.ask").waitFor();
  return row;
}

// Walks the dialog by Tab from Monday's lunch to the day's lunch and picks the next choice.
async function nextLunchOn(page, day) {
  assert.equal(await page.evaluate(() => document.activeElement?.id), "gc-lunch-0");
  for (let i = 0; i < day * 2; i += 1) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.id), `gc-lunch-${day}`);
  await page.keyboard.press("ArrowDown");
}

// Tab from the last day reaches "Назад", then the send button.
async function sendFromKeyboard(page, label) {
  await page.locator("#gc-snack-4").focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), label);
  await page.keyboard.press("Enter");
  await page.locator("dialog.ask").waitFor({ state: "detached" });
}

test("a sale delivered to Google is changed once through the reviewed dialog", { timeout: 120000 }, async () => {
  const { saleId: id } = await till.sell("Синтетичен Петър Колев", "В", [["Обяд", true], ["Обяд", false], ["", false], ["", false], ["П", false]]);
  await until(async () => (await uiSale(id))?.readOnly === true, "the sale bound to its shared copy");
  const { page, context, errors, outside } = await openPage(browser, till);
  try {
    const row = page.locator(`tr[data-sale-id="${id}"]`);
    await row.locator(".delivery.synced", { hasText: "Записана в Google" }).waitFor();
    await openDialog(page, id, "Промени");
    assert.equal(await page.locator("#ask-title").textContent(), "Промяна в Google");
    await nextLunchOn(page, 2); // Wednesday: none -> a lunch
    await page.locator("#google-change-total", { hasText: "17,30 €" }).waitFor();
    assert.equal(await page.locator("#google-change-difference").textContent(), "доплащане 3,60 €");
    assert.match(await page.locator("#google-change-sent").textContent(), /Служител: Мария · цени: обяд 3,60 €/);
    await shot(page, "google-change-dialog");
    await sendFromKeyboard(page, "Изпрати промяната");
    await page.locator(".notice", { hasText: "Промяната е записана и чака потвърждение от Google." }).waitFor();
    // The change holds the row's buttons until Google shows it: the keyboard is back at the
    // name of the next sale.
    const row0 = row.getByRole("button", { name: "Промени" });
    if (await row0.isDisabled()) assert.match(await page.evaluate(() => document.activeElement?.id), /-name$/);

    await until(async () => (await uiSale(id))?.googleChange === null && (await changesOf(id)).length === 1, "the change proven by a copy");
    const [applied] = await changesOf(id);
    assert.equal(applied.applied, 1);
    assert.equal(applied.state, "applied");
    const shared = await sharedRow(id);
    assert.equal(shared.days[2].lunch, "Обяд");
    assert.equal(shared.total, 1730);
    assert.equal(shared.changeHistory.length, 1);
    // The page shows the changed sale, changeable again.
    await row.locator(".total-cell", { hasText: "17,30 €" }).waitFor({ timeout: 20000 });
    await row.locator(".delivery.synced").waitFor();
    assert.equal(await row.getByRole("button", { name: "Промени" }).isEnabled(), true);
    assert.equal(await row.locator(".settle").count(), 0);
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
  }
});

test("a change of a sale whose transfer waits is kept, then sent once the transfer is confirmed", { timeout: 120000 }, async () => {
  await sim.control("POST", "outcome", { action: "importReserve", state: "pending", times: 0 });
  const { saleId: id } = await till.sell("Синтетична Вера Илиева", "Г", [["Обяд", false], ["Обяд", false], ["Обяд", false], ["", false], ["", false]]);
  await until(async () => (await uiSale(id))?.transferState === "pending", "the transfer sent and held");
  const { page, context, errors } = await openPage(browser, till);
  try {
    const row = page.locator(`tr[data-sale-id="${id}"]`);
    await row.locator(".delivery.pending", { hasText: "Чака потвърждение от Google" }).waitFor();
    await openDialog(page, id, "Промени");
    assert.equal(await page.locator("#ask-title").textContent(), "Промяна след прехвърлянето");
    assert.match(await page.locator("#google-change-where").textContent(), /чака прехвърляне към Google/);
    await nextLunchOn(page, 0); // Monday: a lunch -> a pork chop
    await page.locator("#google-change-total", { hasText: "11,70 €" }).waitFor();
    await sendFromKeyboard(page, "Изпрати промяната");
    await page.locator(".notice", { hasText: "Промяната е запазена." }).waitFor();
    await row.locator(".delivery.pending", { hasText: "Промяната чака прехвърлянето" }).waitFor();
    assert.equal(await row.getByRole("button", { name: "Промени" }).isDisabled(), true);
    assert.equal(await row.locator(".settle").textContent(), "Откажи промяната");
    assert.deepEqual((await uiSale(id)).followup.state, "waiting");
    await shot(page, "google-change-followup-waiting");

    // Google confirms the transfer: the follow-up is bound to the shared sale and applied once.
    await sim.control("DELETE", "outcomes");
    await until(async () => {
      const sale = await uiSale(id);
      return sale.readOnly && sale.followup === null && sale.googleChange === null;
    }, "the follow-up proven by a copy");
    const changes = await changesOf(id);
    assert.equal(changes.length, 1);
    assert.equal(changes[0].applied, 1);
    const shared = await sharedRow(id);
    assert.equal(shared.days[0].lunch, "Пържола");
    assert.equal(shared.changeHistory.length, 1);
    await row.locator(".total-cell", { hasText: "11,70 €" }).waitFor({ timeout: 40000 });
    await row.locator(".delivery.synced").waitFor();
    assert.equal(await row.locator(".settle").count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await sim.control("DELETE", "outcomes");
    await context.close();
  }
});

test("a follow-up Google cannot take is shown with its reason and dismissed", { timeout: 120000 }, async () => {
  await sim.control("POST", "outcome", { action: "importReserve", state: "pending", times: 0 });
  const { saleId: id } = await till.sell("Синтетичен Димо Русев", "Б", [["", true], ["", true], ["", false], ["", false], ["", false]]);
  await until(async () => (await uiSale(id))?.transferState === "pending", "the transfer sent and held");
  const { page, context, errors } = await openPage(browser, till);
  try {
    const row = page.locator(`tr[data-sale-id="${id}"]`);
    await openDialog(page, id, "Анулирай");
    assert.equal(await page.locator("#ask-title").textContent(), "Анулиране след прехвърлянето");
    // A cancellation starts at "Назад": Enter alone sends nothing.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Назад");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator(".notice", { hasText: "Промяната е запазена." }).waitFor();
    // The snack price changes before Google confirms the sale: the kept change no longer fits.
    await till.post("/api/settings", { prices: { Обяд: 360, Пържола: 450, Кюфте: 450, Кебапче: 450, Закуска: 210 } });
    await sim.control("DELETE", "outcomes");
    await until(async () => (await uiSale(id))?.followup?.state === "conflict", "the follow-up refused at binding");
    await page.reload();
    await page.locator(".loading").waitFor({ state: "detached" });
    await row.locator(".delivery.conflict", { hasText: "Промяната не е изпратена · нужен е преглед" }).waitFor();
    const reason = (await uiSale(id)).followup.error;
    assert.ok(reason);
    assert.equal(await row.locator(".delivery-note").textContent(), reason);
    assert.equal(await row.getByRole("button", { name: "Анулирай" }).isDisabled(), true);
    await row.locator(".settle", { hasText: "Откажи промяната" }).focus();
    await shot(page, "google-change-followup-conflict");
    await page.keyboard.press("Enter");
    await page.locator("dialog.ask").waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator(".notice", { hasText: "Запазената промяна е отказана." }).waitFor();
    await row.locator(".delivery.synced").waitFor();
    assert.equal(await row.locator(".settle").count(), 0);
    assert.equal(await row.getByRole("button", { name: "Анулирай" }).isEnabled(), true);
    assert.equal((await uiSale(id)).followup, null);
    assert.deepEqual(await changesOf(id), []);
    assert.equal((await sharedRow(id)).status, "active");
    assert.deepEqual(errors, []);
  } finally {
    await sim.control("DELETE", "outcomes");
    await context.close();
  }
});

test("a change Google refuses stays on the sale with its reason until staff remove it", { timeout: 120000 }, async () => {
  const { saleId: id } = await till.sell("Синтетична Нели Стоева", "А", [["Обяд", false], ["", false], ["", false], ["", false], ["", false]]);
  await until(async () => (await uiSale(id))?.readOnly === true, "the sale bound to its shared copy");
  const error = "Google отказа операцията. Нужно е сверяване.";
  await sim.control("POST", "outcome", { action: "saleChange", saleId: id, state: "conflict", error });
  const { page, context, errors } = await openPage(browser, till);
  try {
    const row = page.locator(`tr[data-sale-id="${id}"]`);
    await openDialog(page, id, "Анулирай");
    assert.equal(await page.locator("#ask-title").textContent(), "Анулиране в Google");
    // Escape sends nothing and gives the keyboard back to the button that opened the dialog.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog.ask") && document.activeElement?.textContent === "Анулирай");
    await page.keyboard.press("Enter");
    await page.locator("dialog.ask").waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator(".notice", { hasText: "Промяната е записана и чака потвърждение от Google." }).waitFor();
    await until(async () => (await uiSale(id))?.googleChange?.state === "conflict", "the refusal stored");
    await row.locator(".delivery.conflict", { hasText: "Промяната е отказана · нужен е преглед" }).waitFor({ timeout: 20000 });
    assert.equal(await row.locator(".delivery-note").textContent(), error);
    assert.equal(await row.getByRole("button", { name: "Промени" }).isDisabled(), true);
    await row.locator(".settle", { hasText: "Премахни отказа" }).focus();
    await shot(page, "google-change-refused");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator(".notice", { hasText: "Отказаната промяна е премахната." }).waitFor();
    await row.locator(".delivery.synced").waitFor();
    assert.equal(await row.getByRole("button", { name: "Промени" }).isEnabled(), true);
    assert.equal((await uiSale(id)).googleChange, null);
    const [refused] = await changesOf(id);
    assert.equal(refused.applied, 0);
    assert.equal((await sharedRow(id)).status, "active");
    assert.deepEqual(errors, []);
  } finally {
    await sim.control("DELETE", "outcomes");
    await context.close();
  }
});
