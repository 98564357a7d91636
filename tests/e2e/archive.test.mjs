// The shared archive and the purchase options on the returns screen, through the page and
// the built till in the local synthetic mode against the gateway simulator: a processed
// request is archived (who and why) and hidden behind a toggle, a change Google refuses is
// shown until dismissed, the header counts the requests that still wait, and the manual
// return form shows what the pupil bought in the week.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { openPage, shot } from "./till.mjs";

const PUPIL = "Синтетичен Александър Петров";

let browser;
let sim;
let till;
let week;
let setup;
before(async () => {
  setup = await simulatedCounter();
  ({ browser, sim, till, week } = setup);
  const [d, m, y] = [week.slice(8, 10), week.slice(5, 7), week.slice(0, 4)];
  const shared = (id, processed) => ({
    requestId: id,
    student: PUPIL,
    className: "А",
    coupons: `Понеделник – ${d}.${m}.${y} → Обяд`,
    status: "ВАЛИДНО",
    totalCoupons: "1",
    refundAmount: "3,60 €",
    submittedAt: `${d}.${m}.${y} 09:00:00`,
    submittedAtMs: processed ? 1 : 2,
    processed,
  });
  await sim.control("POST", "ledger", { requests: [shared("g-done", true), shared("g-open", false)] });
  await till.sell(PUPIL, "А", [["Обяд", true], ["КФ", false]]);
  await until(async () => (await requestRows()).length === 2, "the shared requests cached");
});
after(() => setup?.stop());

async function requestRows() {
  return (await till.rpc("getCouponReturnRequests")).requests || [];
}

const until = (done, what, limit = 40000) => cyclesUntil(till, done, what, limit);

test("a processed request is archived, hidden behind the toggle, and a refused change waits until dismissed", { timeout: 120000 }, async () => {
  const { page, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  try {
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    const row = (id) => page.locator(`#returns-table tr[data-request-id="google:${id}"]`);
    await row("g-done").waitFor();
    // One request still waits (the processed one does not count).
    assert.equal(await page.locator('nav .tab[data-screen="returns"] #return-badge').textContent(), "1");
    assert.equal(await row("g-open").getByRole("button", { name: "Архивирай" }).count(), 0);

    // Archive from the keyboard: who and why.
    await row("g-done").getByRole("button", { name: "Архивирай" }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator("dialog[open]");
    assert.equal(await dialog.locator("#ask-operator").inputValue(), "Мария");
    await dialog.locator("#ask-operator").press("Tab");
    await page.keyboard.type("Изплатено, приключено");
    await dialog.getByRole("button", { name: "Архивирай" }).click();
    await dialog.waitFor({ state: "detached" });

    // Google takes it; the request leaves the list and the toggle counts it.
    await until(async () => (await requestRows()).find((r) => r.requestId === "google:g-done")?.archive?.revision === 1, "the change applied");
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    await row("g-done").waitFor({ state: "detached" });
    await page.locator(".archive-toggle", { hasText: "Покажи архивираните (1)" }).waitFor();
    const shared = (await sim.control("GET", "ledger")).requestArchives;
    assert.deepEqual(shared.map((e) => [e.requestId, e.revision, e.archived, e.operator, e.note]), [["g-done", 1, true, "Мария", "Изплатено, приключено"]]);

    await page.locator("#show-archived").focus();
    await page.keyboard.press("Space");
    await row("g-done").locator(".refund-line", { hasText: "В архива · Мария: Изплатено, приключено" }).waitFor();
    await shot(page, "archive-shown");

    // Another till changed it meanwhile: Google refuses taking it out of the archive.
    await sim.control("POST", "outcome", { action: "archive", requestId: "g-done", state: "conflict", error: "Архивът е променен. Обнови заявлението." });
    await row("g-done").getByRole("button", { name: "Извади от архива" }).click();
    await dialog.locator("#ask-note").fill("Родителят поиска преглед");
    await dialog.getByRole("button", { name: "Извади от архива" }).click();
    await dialog.waitFor({ state: "detached" });
    await until(async () => (await requestRows()).find((r) => r.requestId === "google:g-done")?.archive?.syncStatus === "conflict", "the refusal stored");
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    await row("g-done").locator(".refund-line.error", { hasText: "Google отказа изваждането от архива: Архивът е променен. Обнови заявлението." }).waitFor();
    await shot(page, "archive-conflict");

    // It stays until staff dismiss it; then the request is archived as Google has it.
    await row("g-done").getByRole("button", { name: "Затвори отказа" }).click();
    await row("g-done").locator(".refund-line", { hasText: "В архива · Мария: Изплатено, приключено" }).waitFor();
    assert.equal(await row("g-done").getByRole("button", { name: "Извади от архива" }).count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("the manual return form shows what the pupil bought, day by day", { timeout: 60000 }, async () => {
  const { page, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  try {
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    const name = page.locator("#screen-returns .pupil-name");
    await name.fill("петров");
    await page.locator("#screen-returns .suggestions li[aria-selected=true]").filter({ hasText: PUPIL }).waitFor();
    await name.press("Enter");
    const table = page.locator("#purchase-options");
    await table.locator("tbody tr").first().waitFor();
    const lines = await table.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const day = (i) => {
      const t = new Date(`${week}T12:00:00Z`);
      t.setUTCDate(t.getUTCDate() + i);
      return `${String(t.getUTCDate()).padStart(2, "0")}.${String(t.getUTCMonth() + 1).padStart(2, "0")}`;
    };
    // The processed shared request without a refund record took the Monday lunch.
    assert.deepEqual(lines, [
      [`Пн ${day(0)}`, "Закуска", "Купен", "1", "1", "0", "0", "0"],
      [`Пн ${day(0)}`, "Обяд", "Вече върнат", "1", "0", "0", "1", "0"],
      [`Вт ${day(1)}`, "Кюфте", "Купен", "1", "1", "0", "0", "0"],
    ]);
    assert.match(await page.locator("#purchase-options-status").textContent(), /Синтетичен Александър Петров · А/);
    await page.locator("#screen-returns .return-form").scrollIntoViewIfNeeded();
    await shot(page, "archive-purchase-options");

    // The open request's own coupon, looked up in the ledger: the lunch it names is taken.
    await page.locator('#returns-table tr[data-request-id="google:g-open"]').getByRole("button", { name: "Купоните в касата" }).click();
    const checks = page.locator("dialog[open] #request-checks tbody tr");
    await checks.first().waitFor();
    assert.deepEqual(await checks.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [[`Пн ${day(0)}`, "Обяд", "Вече върнат"]]);
    await shot(page, "request-checks");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
