// Decisions on parents' requests through the page and the built till against the gateway
// simulator: a request resolved to the pupil picked from the till's ordered list, one
// rejected with a reason (refused without one), and one that Google refuses, given up.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { openPage, shot } from "./till.mjs";
import { couponText } from "./refund_stubs.mjs";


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

// Parents' requests in the shared ledger as the form leaves them.
async function sharedRequests(list) {
  const now = Date.now();
  const requests = list.map(([id, student, className], i) => ({
    requestId: id,
    student,
    className,
    coupons: couponText([{ date: week, menu: "Обяд" }]),
    status: "ВАЛИДНО",
    totalCoupons: "1",
    refundAmount: "3,60 €",
    submittedAt: "14.12.2026 07:00:00",
    submittedAtMs: now - i * 1000,
    processed: false,
    recordState: "COMPLETE",
  }));
  await sim.control("POST", "ledger", { requests });
}

const sharedRow = async (id) => (await sim.control("GET", "ledger")).requests.find((r) => r.requestId === id);
const row = (page, id) => page.locator(`#returns-table tr[data-request-id="google:${id}"]`);
const lines = (page, id) => row(page, id).locator(".refund-line").allTextContents();
const buttons = (page, id) => row(page, id).locator(".row-actions button").allTextContents();
const active = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);

async function press(page, id, name) {
  await row(page, id).getByRole("button", { name, exact: true }).press("Enter");
  await page.locator("dialog[open]").waitFor();
}

test("requests are resolved to a pupil of the ordered list, rejected with a reason, and a refused decision is given up", { timeout: 120000 }, async () => {
  // The pupil's purchase that can carry the first request.
  await till.sell("Синтетичен Симона Колева", "В", [["Обяд", false]]);
  await sharedRequests([
    ["g-dec1", "Синтетична Симона Колев", "1В"],
    ["g-dec2", "Синтетичен Иван Николов", "1Б"],
    ["g-dec3", "Синтетичен Борис Костов", "2Б"],
  ]);
  await until(async () => (await till.rpc("getReturnViewData")).requests.length === 3, "the requests in the snapshot");
  // Google refuses the decision on the third request.
  await sim.control("POST", "outcome", { action: "resolve", requestId: "g-dec3", state: "conflict", error: "Заявлението е променено в Google." });

  const { page, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  await page.getByRole("button", { name: "Връщания", exact: true }).click();
  await row(page, "g-dec1").waitFor();
  assert.deepEqual(await buttons(page, "g-dec1"), ["Прегледай купоните", "Реши", "Откажи", "Купоните в касата", "Хартиени купони", "Прекрати ел. опит"]);

  // Resolve: the pupil of the same class with the likest name comes first; a search narrows.
  await press(page, "g-dec1", "Реши");
  const dialog = page.locator("dialog[open]");
  assert.equal(await active(page), "decision-search");
  const first = await dialog.locator(".decision-pupil").first().textContent();
  assert.equal(first, "Синтетичен Симона Колева1В");
  assert.equal(await dialog.locator(".decision-pupil").count(), 10);
  await page.keyboard.type("симона");
  assert.equal(await dialog.locator(".decision-pupil").count(), 1);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement?.value), (await dialog.locator(".decision-pupil input").first().getAttribute("value")));
  // Bound to the pupil's purchase from the keyboard.
  const [purchase] = (await till.post("/api/return-purchases", { requestId: "google:g-dec1" })).purchases;
  assert.equal(await dialog.locator(".decision-sale").count(), 1);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Space");
  assert.equal(await dialog.locator(".decision-sale input").isChecked(), true);
  await page.keyboard.press("Tab");
  assert.equal(await active(page), "ask-note");
  await page.keyboard.type("Потвърдено по телефона");
  await shot(page, "decision-resolve");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await active(page), "Запиши решението");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await page.locator(".notice", { hasText: "Решението е записано." }).waitFor();
  const shared = await until(async () => (await sharedRow("g-dec1"))?.decision, "the decision in the shared ledger");
  assert.equal(shared.action, "resolve");
  assert.equal(shared.student, "Синтетичен Симона Колева");
  assert.equal(shared.className, "1В");
  assert.equal(shared.note, "Потвърдено по телефона");
  assert.deepEqual(shared.saleIds, [purchase.saleId]);
  await page.getByRole("button", { name: "Обнови", exact: true }).click();
  await until(async () => {
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    return (await lines(page, "g-dec1")).includes("Решено: Синтетичен Симона Колева · 1В");
  }, "the decision shown as delivered");
  assert.ok((await lines(page, "g-dec1")).includes("Само от 1 избрани покупки"));
  await shot(page, "decision-list");
  assert.equal(await row(page, "g-dec1").locator(".name").textContent(), "Синтетичен Симона Колева");

  // Reject: the till refuses it without a reason, in the dialog.
  await press(page, "g-dec2", "Откажи");
  assert.equal(await active(page), "ask-note");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await active(page), "Откажи заявлението");
  await page.keyboard.press("Enter");
  await page.locator("dialog[open] .status", { hasText: "Въведи причина за отказа." }).waitFor();
  await page.locator("#ask-note").focus();
  await page.keyboard.type("Дублирано заявление");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.locator("dialog[open]").waitFor({ state: "detached" });
  await until(async () => (await sharedRow("g-dec2"))?.decision?.action === "reject", "the rejection in the shared ledger");
  await until(async () => {
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    return (await lines(page, "g-dec2")).includes("Отказано");
  }, "the rejection shown");
  assert.deepEqual(await buttons(page, "g-dec2"), []);

  // Refused by Google: checked again or given up; giving up starts on "Назад".
  await press(page, "g-dec3", "Реши");
  await page.keyboard.press("Enter");
  await page.locator("dialog[open]").getByRole("button", { name: "Запиши решението" }).focus();
  await page.keyboard.press("Enter");
  await page.locator("dialog[open]").waitFor({ state: "detached" });
  await until(async () => {
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    return (await buttons(page, "g-dec3")).includes("Откажи се от решението");
  }, "the refusal shown");
  assert.deepEqual(await lines(page, "g-dec3"), [
    "Чака обработка",
    "Решено: Синтетичен Борис Костов · 2Б · Google не прие решението",
    "Заявлението е променено в Google.",
  ]);
  assert.deepEqual(await buttons(page, "g-dec3"), ["Прегледай купоните", "Свери решението", "Откажи се от решението", "Купоните в касата"]);
  await shot(page, "decision-conflict");
  await press(page, "g-dec3", "Откажи се от решението");
  assert.equal(await active(page), "Назад");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.locator("dialog[open]").waitFor({ state: "detached" });
  await page.locator(".notice", { hasText: "Отказаното решение е премахнато." }).waitFor();
  await until(async () => (await buttons(page, "g-dec3")).includes("Реши"), "the request open again");
  assert.equal((await till.post("/api/return-candidates", { requestId: "google:g-dec3" })).request.decision, undefined);
  assert.deepEqual(errors, []);
});
