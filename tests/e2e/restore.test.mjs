// A restore that the till refuses shows the reasons, one per line, and changes nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

const LABEL = "местни покупки без потвърдено прехвърляне";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("a restore refused with its blockers shown", { timeout: 120000 }, async (t) => {
  const till = await Till.start();
  try {
    await till.ready();
    if (!(await till.answers("/api/restore")) || !(await till.answers("/api/backup-status", "GET"))) {
      t.skip("the backup and restore routes are not wired in this build");
      return;
    }
    // A local sale that has not reached Google blocks every restore.
    await till.sell("Синтетичен Калоян Христов", "Д", [["Обяд", true]]);
    const { page } = await openPage(browser, till);
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.locator("#backup-info").filter({ hasText: "Последен архив" }).waitFor();

    // The archive comes from the page's own download (fetch with the token, then a file).
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#backup-download").click()]);
    assert.match(download.suggestedFilename(), /^tixel-arhiv-\d{8}-\d{4}\.sqlite$/);
    const file = await download.path();
    await page.locator("#restore-file").setInputFiles(file);
    await page.locator("#restore-start").click();
    await page.locator("dialog.ask[open]").locator('[data-role="confirm"]').click();

    const status = page.locator("#backup-status");
    await page.locator("#restore-blockers").waitFor({ timeout: 30000 });
    assert.match(await status.textContent(), /^Възстановяването е отказано\. .*Данните са запазени\.$/);
    const labels = await page.locator("#restore-blockers li:not(.head)").allTextContents();
    assert.ok(labels.includes(LABEL), labels.join("; "));
    // The refusal is said once: each reason stands in the list only.
    const card = await page.locator("#screen-settings").innerText();
    assert.equal(card.split(LABEL).length - 1, 1, card);
    await shot(page, "settings-restore-refused");

    const sales = await till.rpc("getSales");
    assert.equal(sales.length, 1);
  } finally {
    await till.stop();
  }
});
