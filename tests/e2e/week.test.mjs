// Choosing the sales week (a past one is refused by the till) and closing it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const range = (monday) => {
  const d = new Date(`${monday}T00:00:00Z`);
  const f = new Date(d.getTime() + 4 * 86400000);
  const p = (n) => String(n).padStart(2, "0");
  return `${p(d.getUTCDate())}.${p(d.getUTCMonth() + 1)} – ${p(f.getUTCDate())}.${p(f.getUTCMonth() + 1)}.${f.getUTCFullYear()}`;
};

test("choose the sales week, have a past week refused, close the week", { timeout: 120000 }, async () => {
  const till = await Till.start();
  try {
    await till.post("/api/settings", { employee: "Мария" });
    const { recordsWeekMinimum: week } = await till.rpc("getConfig");
    const { page } = await openPage(browser, till);
    const chip = page.locator(".week-chip");
    const status = page.locator("#week-status");

    // Without a week the selling screen says so and offers the current one.
    await page.locator(".no-week").waitFor();
    assert.match(await chip.textContent(), /няма избрана/);
    await shot(page, "sell-no-week");
    await page.getByRole("button", { name: `Тази седмица: ${range(week)}` }).click();
    await chip.filter({ hasText: range(week) }).waitFor();
    await page.locator(".no-week").waitFor({ state: "hidden" });
    assert.equal((await till.rpc("getConfig")).weekStart, week);

    // A past week: the till's own refusal is shown, the week stays.
    await chip.click();
    await page.locator("#screen-week").waitFor();
    // Dates are typed and shown the Bulgarian way, whatever the browser's language.
    const past = new Date(Date.parse(`${week}T00:00:00Z`) - 5 * 86400000).toISOString().slice(0, 10);
    const [y, m, d] = past.split("-");
    await page.locator("#week-date").fill(`${Number(d)}.${m}.${y}`);
    await page.locator("#week-date").press("Tab");
    assert.equal(await page.locator("#week-date").inputValue(), `${d}.${m}.${y}`);
    await page.locator("#week-date-choose").click();
    await status
      .filter({ hasText: "Миналите седмици са само за защитен преглед. Провери датата на устройството или избери текуща/бъдеща седмица." })
      .waitFor();
    assert.equal((await till.rpc("getConfig")).weekStart, week);

    // Closing: the question names the week's sales as the till has them now.
    await till.sell("Синтетичен Симона Колева", "В", [["Обяд", false]]);
    await shot(page, "week");
    await page.locator("#close-week").click();
    const dialog = page.locator("dialog.ask[open]");
    await dialog.filter({ hasText: "В седмицата има 1 продажба за 3,60 €." }).waitFor();
    await shot(page, "week-close-question");
    await dialog.locator('[data-role="confirm"]').click();
    await status.filter({ hasText: `Седмица ${range(week)} е приключена. Изберете седмицата за новите продажби.` }).waitFor();
    await chip.filter({ hasText: "няма избрана" }).waitFor();
    assert.equal(await page.locator("#close-week").isDisabled(), true);

    const state = (await till.get("/api/state")).body;
    assert.equal(state.config.week, "");
    assert.ok(state.closed.includes(week));
    assert.deepEqual(await till.rpc("getSales"), []);

    // Selling asks for a new week again; the closed one cannot be chosen.
    await page.getByRole("button", { name: "Продажба" }).click();
    await page.locator(".no-week").waitFor();
    await page.getByRole("button", { name: `Тази седмица: ${range(week)}` }).click();
    await page.locator("#sale-status").filter({ hasText: "Приключена седмица: използвай защитения преглед." }).waitFor();

    // The same refusal from the week screen leaves its buttons whole, inside their card.
    await chip.click();
    const current = page.locator(`.week-options .option[data-week="${week}"]`);
    await current.click();
    await status.filter({ hasText: "Приключена седмица" }).waitFor();
    assert.deepEqual(await current.evaluate((b) => [...b.children].map((c) => `${c.tagName}:${c.textContent}`)), ["SPAN:Текуща", `B:${range(week)}`]);
    const inside = await page.locator(".week-options").evaluate((grid) => {
      const card = grid.closest(".card").getBoundingClientRect();
      return [...grid.children].every((b) => b.getBoundingClientRect().right <= card.right + 0.5);
    });
    assert.equal(inside, true);
  } finally {
    await till.stop();
  }
});
