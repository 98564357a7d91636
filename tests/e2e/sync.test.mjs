// The Google screen against the till's own transfers and overview.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

let browser;
let till;
before(async () => {
  browser = await launchBrowser();
  till = await Till.start();
  await till.ready();
  for (let i = 0; i < 53; i += 1)
    await till.sell(`Синтетичен Ученик ${i + 1}`, "АБВГД"[i % 5], [["Обяд", true], ["КФ", false], ["Обяд", i % 2 === 0], ["", true], ["П", false]]);
});
after(async () => {
  await browser?.close();
  await till?.stop();
});

test("the overview lists today's purchases 50 at a time with their labels", { timeout: 120000 }, async () => {
  const { page, context, errors } = await openPage(browser, till);
  try {
    await page.getByRole("button", { name: "Google", exact: true }).click();
    await page.locator("#sync-resolved tr").nth(49).waitFor();
    assert.equal(await page.locator("#sync-resolved tr").count(), 50);
    assert.match(await page.locator("#sync-counts").textContent(), /Неизпратени 53/);
    assert.match(await page.locator("#sync-resolved").textContent(), /Записана на компютъра · не е изпратена/);
    assert.match(await page.locator("#sync-attention").textContent(), /Няма операции, които чакат/);
    await shot(page, "sync-overview");
    await page.locator("#sync-next").click();
    await page.locator("#sync-page", { hasText: "51–53" }).waitFor();
    assert.equal(await page.locator("#sync-resolved tr").count(), 3);
    assert.equal(await page.locator("#sync-next").isDisabled(), true);
    await page.locator("#sync-previous").click();
    await page.locator("#sync-page", { hasText: "1–50" }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("unsent sales are approved in batches of 20 with their progress", { timeout: 120000 }, async () => {
  const { page, context, errors } = await openPage(browser, till);
  try {
    const batches = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/api/reserve-approve")) batches.push(request.postDataJSON());
    });
    await page.getByRole("button", { name: "Google", exact: true }).click();
    await page.locator("#transfer-table tbody tr").nth(52).waitFor();
    assert.match(await page.locator("#transfer-summary").textContent(), /53 продажби чакат/);
    assert.match(await page.locator("#transfer-table").textContent(), /22,20 €/);
    await shot(page, "sync-transfers");

    // One sale alone, then the rest chosen from the keyboard: the select-all box, then send.
    await page.locator("#transfer-table tbody input[type=checkbox]").first().check();
    await page.locator("#transfer-approve").click();
    await page.locator("#transfer-status", { hasText: "Одобрени за изпращане: 1 от 1." }).waitFor();
    await page.locator("#transfer-select-all").focus();
    await page.keyboard.press("Space");
    await page.locator("#transfer-approve", { hasText: "(52)" }).waitFor();
    await page.locator("#transfer-approve").focus();
    await page.keyboard.press("Enter");
    await page.locator("#transfer-status", { hasText: "Одобрени за изпращане: 52 от 52." }).waitFor();
    assert.deepEqual(batches.map((b) => b.items.length), [1, 20, 20, 12]);
    assert.equal(batches[0].operator, "Мария");
    // The status is told before the list is read again.
    await page.locator("#transfer-summary", { hasText: "Няма продажби за преглед." }).waitFor();
    await page.locator("#sync-counts", { hasText: "Чакат Google 53" }).waitFor();
    assert.equal(await page.locator("#sync-attention li.pending").count(), 53);
    assert.match(await page.locator("#sync-attention").textContent(), /Чака потвърждение от Google/);
    await shot(page, "sync-overview-pending");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
