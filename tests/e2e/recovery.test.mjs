// Retiring a transfer the shared ledger refused, and keeping a cancelled never-sent sale
// out of the transfer list, through the page against the built till and the simulator.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { randomUUID } from "node:crypto";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { couponText, euro } from "./refund_stubs.mjs";
import { openPage, shot } from "./till.mjs";


let browser;
let sim;
let till;
let week;
let setup;
before(async () => {
  setup = await simulatedCounter();
  ({ browser, sim, till, week } = setup);
});
after(() => setup?.stop());

const until = (done, what, limit = 30000) => cyclesUntil(till, done, what, limit);

const transferOf = async (id) => (await till.post("/api/reserve-transfers")).sales.find((s) => s.saleId === id);
const saleOf = async (id) => (await till.get("/api/state")).body.sales.find((s) => s.id === id);

test("a refused transfer is retired with a reason and a cancelled unsent sale is excluded", { timeout: 120000 }, async () => {
  // A sale cancelled before anything was sent, then one the shared ledger refuses.
  const { targetSaleId: unsent } = await till.sell("Синтетичен Петър Иванов", "Б", [["Обяд", false]]);
  const record = await saleOf(unsent);
  await till.post("/api/cancel", { id: unsent, revision: record.revision, confirmedDelta: -record.total });
  await sim.control("POST", "outcome", { action: "importReserve", state: "conflict", error: "Google отказа продажбата." });
  await till.post("/api/settings", { autoGoogleSales: true });
  const { targetSaleId: stuck } = await till.sell("Синтетичен Александър Петров", "А", [["Обяд", true]]);
  await until(async () => (await transferOf(stuck))?.state === "conflict", "the transfer refused");

  const { page, context, errors } = await openPage(browser, till);
  try {
    await page.getByRole("button", { name: "Google", exact: true }).click();
    const stuckRow = page.locator(`#transfer-table tr[data-sale-id="${stuck}"]`);
    const unsentRow = page.locator(`#transfer-table tr[data-sale-id="${unsent}"]`);
    await stuckRow.getByRole("button", { name: "Приключи" }).waitFor();

    // Exclusion, from the keyboard: the operator is filled in, Enter confirms.
    await unsentRow.getByRole("button", { name: "Изключи" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("dialog #ask-operator").waitFor();
    assert.equal(await page.locator("dialog #ask-operator").inputValue(), "Мария");
    await page.keyboard.press("Enter");
    await page.locator(`#transfer-table tr[data-sale-id="${unsent}"][data-state="excluded"]`).waitFor();
    assert.equal(await unsentRow.getByRole("button", { name: "Изключи" }).count(), 0);

    // The first retirement Google refuses: it stays listed with its review.
    await sim.control("POST", "outcome", { action: "retire", state: "conflict", error: "Google отказа приключването." });
    await stuckRow.getByRole("button", { name: "Приключи" }).click();
    await page.locator("dialog #ask-note").fill("Google не прие продажбата; ученикът плати отново.");
    await page.locator("dialog").getByRole("button", { name: "Приключи" }).click();
    const entry = page.locator('#sync-attention li[data-sale-id^="retirement:"]');
    await until(async () => {
      await page.getByRole("button", { name: "Обнови" }).nth(1).click();
      return (await entry.count()) > 0 && (await entry.getAttribute("data-state")) === "conflict";
    }, "the refused retirement listed");
    assert.match(await entry.textContent(), /Google отказа приключването\./);
    assert.equal((await saleOf(stuck)).status, "active");
    await shot(page, "recovery-stuck-transfer");

    await entry.getByRole("button", { name: "Прегледай" }).click();
    await page.locator("dialog #ask-note").fill("Проверено с Google.");
    await page.locator("dialog").getByRole("button", { name: "Прегледано" }).click();
    await entry.waitFor({ state: "detached" });

    // A second retirement goes through: the purchase is cancelled here, never sent again.
    await sim.control("DELETE", "outcomes");
    await stuckRow.getByRole("button", { name: "Приключи" }).click();
    await page.locator("dialog #ask-note").fill("Повторно приключване.");
    await page.locator("dialog").getByRole("button", { name: "Приключи" }).click();
    await until(async () => (await transferOf(stuck))?.state === "retired", "the transfer retired");
    assert.equal((await saleOf(stuck)).status, "cancelled");
    await page.getByRole("button", { name: "Обнови" }).first().click();
    await page.locator(`#transfer-table tr[data-sale-id="${stuck}"][data-state="retired"]`).waitFor();
    assert.match(await stuckRow.textContent(), /Приключено без Google покупка/);
    await shot(page, "recovery-retired-transfer");
    const { sales } = await sim.control("GET", "ledger");
    assert.equal(sales.length, 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a refused refund processing attempt is retired from the returns screen and the request can be processed anew", { timeout: 120000 }, async () => {
  await till.post("/api/settings", { autoGoogleSales: true });
  const name = "Синтетичен Рая Илиева";
  const { targetSaleId } = await till.sell(name, "Г", [["Обяд", false]]);
  await until(async () => (await saleOf(targetSaleId))?.readOnly === true, "the sale in Google");
  const id = `g-${randomUUID().slice(0, 8)}`;
  const requestId = `google:${id}`;
  const { requests } = await sim.control("GET", "ledger");
  requests.push({
    requestId: id, student: name, className: "Г", coupons: couponText([{ date: week, menu: "Обяд" }]), status: "ВАЛИДНО",
    totalCoupons: "1", refundAmount: euro(360), submittedAt: "01.01.2027 10:00:00", submittedAtMs: Date.now(), processed: false,
    recordState: "COMPLETE",
  });
  await sim.control("POST", "ledger", { requests });
  const balance = async () => (await till.post("/api/google-balances")).records.find((b) => b.requestId === requestId);
  await until(async () => (await till.rpc("getReturnViewData")).requests.some((r) => r.requestId === requestId), "the request in view");
  await sim.control("POST", "outcome", { action: "process", requestId: id, state: "conflict", error: "Google отказа обработването." });
  const plan = await till.post("/api/google-preview", { requestId });
  await till.post("/api/google-process", { requestId, plan, operator: "Мария" });
  await until(async () => (await balance())?.syncStatus === "conflict", "the processing refused");
  await sim.control("DELETE", "outcomes");

  const { page, context, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  try {
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    const row = page.locator(`#returns-table tr[data-request-id="${requestId}"]`);
    await row.getByRole("button", { name: "Приключи опита" }).waitFor();
    await shot(page, "recovery-refund-attempt-refused");
    await row.getByRole("button", { name: "Приключи опита" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("dialog #ask-note").waitFor();
    await page.keyboard.press("Tab"); // the operator is filled in: on to the reason
    await page.keyboard.type("Google отказа; опитът се приключва.");
    await page.locator("dialog").getByRole("button", { name: "Приключи опита" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    await until(async () => (await balance()) === undefined, "the attempt closed");
    const shown = (await till.rpc("getReturnViewData")).requests.find((r) => r.requestId === requestId);
    assert.equal(shown.processingAttemptClosure?.state, "retired");
    const jobs = (await sim.control("GET", "applications")).applications;
    assert.equal(jobs[shown.processingAttemptClosure.targetOperationId].applied, 0);

    // Processing anew keeps the closed attempt and is delivered.
    const again = await till.post("/api/google-preview", { requestId });
    await till.post("/api/google-process", { requestId, plan: again, operator: "Мария" });
    await until(async () => (await balance())?.syncStatus === "synced", "the new processing confirmed");
    await page.reload();
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    await row.waitFor();
    assert.equal(await row.getByRole("button", { name: "Приключи опита" }).count(), 0);
    await shot(page, "recovery-refund-attempt-retired");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
