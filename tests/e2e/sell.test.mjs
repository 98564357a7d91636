// Selling as staff do it: from the keyboard, with the duplicate question, changes,
// cancellations, undo, a lost reply and a refusal.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Till, atDay, launchBrowser, openPage, shot } from "./till.mjs";

const form = (page) => page.locator("#sale-form");
const status = (page) => page.locator("#sale-status");
const rows = (page) => page.locator("#sales-table tbody tr");
const dialog = (page) => page.locator("dialog.ask[open]");
const day = (page, i) => page.locator(`#sale-form .day-row[data-day="${i}"]`);

async function expectText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout: 10000 });
}

describe("selling", { timeout: 180000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a sale from the keyboard alone, then another with the week toggles", async () => {
    const till = await Till.start();
    try {
      // A fresh till has no operator yet: the page asks for one.
      const week = await till.selectWeek();
      // Monday morning: no day of the week has gone yet.
      const { page, outside, errors } = await openPage(browser, till, { now: atDay(week, 0) });

      // The page asks who works at the till; typing the name and Enter is enough.
      await dialog(page).waitFor();
      await page.keyboard.type("Мария");
      await page.keyboard.press("Enter");
      await dialog(page).waitFor({ state: "detached" });
      await expectText(page.locator(".operator-chip"), "Мария");

      await page.keyboard.type("петров");
      const option = page.locator("#screen-sell .suggestions li[aria-selected=true]");
      await expectText(option, "Синтетичен Александър Петров");
      await page.keyboard.press("Enter");
      assert.equal(await page.locator("#screen-sell .pupil-class").inputValue(), "А");
      await page.keyboard.press("ArrowRight"); // Monday: Обяд
      await page.keyboard.press("Tab");
      await page.keyboard.press("Space"); // Monday: snack
      await page.keyboard.press("Tab");
      for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowRight"); // Tuesday: Кюфте
      assert.equal(await page.locator("#sale-total").textContent(), "10,10 €");
      await shot(page, "sell-keyboard-before-save");
      await page.keyboard.press("Enter");
      await expectText(status(page), "Записано: Синтетичен Александър Петров — 10,10 €");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("pupil-name")), true);

      // The second marked suggestion, then the whole-week toggles and Ctrl+Enter.
      await page.keyboard.type("иван");
      await expectText(page.locator("#screen-sell .suggestions li").nth(1), "Синтетичен Мария Иванова");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      for (let i = 0; i < 10; i += 1) await page.keyboard.press("Tab");
      await page.keyboard.press("Space"); // lunch every day
      await page.keyboard.press("Tab");
      await page.keyboard.press("Space"); // snack every day
      assert.equal(await page.locator("#sale-total").textContent(), "28,00 €");
      await page.keyboard.press("Control+Enter");
      await expectText(status(page), "Записано: Синтетичен Мария Иванова — 28,00 €");

      await rows(page).nth(1).waitFor();
      assert.match(await rows(page).nth(0).textContent(), /Синтетичен Мария Иванова.*28,00 €/);
      assert.match(await rows(page).nth(1).textContent(), /Синтетичен Александър Петров.*10,10 €/);
      // A sale of another day shows its date beside the time; neither may run under the name.
      const overflowing = await page.$$eval("table.sales td.time", (cells) =>
        cells.filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent),
      );
      assert.deepEqual(overflowing, []);
      await shot(page, "sell-list");

      const sales = await till.rpc("getSales");
      assert.equal(sales.length, 2);
      const first = sales[0];
      assert.equal(first.name, "Синтетичен Александър Петров");
      assert.equal(first.employee, "Мария");
      assert.deepEqual(
        first.days.map((d) => [d.lunch, d.snack]),
        [["Обяд", true], ["Кюфте", false], ["", false], ["", false], ["", false]],
      );
      assert.ok(sales[1].days.every((d) => d.lunch === "Обяд" && d.snack === true));
      assert.equal((await till.rpc("getConfig")).weekStart, week);
      assert.deepEqual(outside, []);
      assert.deepEqual(errors, []);
    } finally {
      await till.stop();
    }
  });

  test("a duplicate is sold only after the shown confirmation", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const name = page.locator("#screen-sell .pupil-name");
      const sellGeorgi = async (withSnack) => {
        await name.fill("георги");
        await expectText(page.locator("#screen-sell .suggestions li[aria-selected=true]"), "Георги Димитров");
        await name.press("Enter");
        await page.keyboard.press("ArrowRight");
        if (withSnack) {
          await page.keyboard.press("Tab");
          await page.keyboard.press("Space");
        }
        await page.keyboard.press("Enter");
      };
      await sellGeorgi(false);
      await expectText(status(page), "Записано: Синтетичен Георги Димитров — 3,60 €");

      await sellGeorgi(true);
      await dialog(page).waitFor();
      await expectText(dialog(page), "Ученикът вече има купони за тези дни");
      await expectText(dialog(page).locator("li"), "Понеделник");
      assert.match(await dialog(page).locator("li").first().textContent(), /Понеделник \d\d\.\d\d — Обяд/);
      await shot(page, "sell-duplicate-question");
      // The safe answer has the focus: Enter goes back to the form, which keeps its content.
      await page.keyboard.press("Enter");
      await expectText(status(page), "Продажбата не е записана. Формата е запазена.");
      assert.equal(await name.inputValue(), "Синтетичен Георги Димитров");
      assert.equal(await day(page, 0).locator('input[value="Обяд"]').isChecked(), true);
      assert.equal((await till.rpc("getSales")).length, 1);

      await page.locator("#save-sale").click();
      await dialog(page).locator('[data-role="confirm"]').click();
      await expectText(status(page), "Записано: Синтетичен Георги Димитров — 5,60 €");
      const state = (await till.get("/api/state")).body;
      const active = state.sales.filter((s) => s.status === "active");
      assert.equal(active.length, 2);
      assert.deepEqual(active[0].duplicateApprovedSaleIds, [active[1].id]);
    } finally {
      await till.stop();
    }
  });

  test("change, cancel and undo from the list", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      await till.sell("Синтетичен Елена Стоянова", "Б", [["Обяд", true], ["КФ", false]]);
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const row = rows(page).filter({ hasText: "Елена Стоянова" });
      await row.getByRole("button", { name: "Промени" }).click();
      await expectText(form(page).locator("h2"), "Промяна на продажба — Синтетичен Елена Стоянова");
      assert.equal(await day(page, 1).locator('input[value="Кюфте"]').isChecked(), true);
      await day(page, 2).locator(".toggle").click(); // Wednesday snack
      assert.equal(await page.locator("#sale-total").textContent(), "12,10 €");
      await expectText(form(page).locator(".delta"), "Доплащане: 2,00 €");
      await shot(page, "sell-change");
      await page.locator("#save-sale").click();
      await expectText(status(page), "Промяната е записана: Синтетичен Елена Стоянова — 12,10 € (доплащане 2,00 €)");
      await expectText(row, "12,10 €");
      assert.equal((await till.rpc("getSales"))[0].revision, "2");

      await row.getByRole("button", { name: "Анулирай" }).click();
      await dialog(page).waitFor();
      assert.equal(await dialog(page).locator(".refund-amount").textContent(), "12,10 €");
      await shot(page, "sell-cancel-question");
      await dialog(page).locator('[data-role="confirm"]').click();
      await expectText(status(page), "Анулирана: Синтетичен Елена Стоянова. Върнете 12,10 €.");
      await row.waitFor({ state: "detached" });
      assert.equal((await till.rpc("getSales")).length, 0);

      // Undo takes back the newest sale, after showing which one it is.
      await till.sell("Синтетичен Иван Николов", "Б", [["Обяд", false]]);
      await till.sell("Синтетичен Рая Илиева", "Г", [["", true]]);
      await page.locator("#undo-last").click();
      await dialog(page).waitFor();
      await expectText(dialog(page), "Синтетичен Рая Илиева");
      assert.equal(await dialog(page).locator(".refund-amount").textContent(), "2,00 €");
      await dialog(page).locator('[data-role="confirm"]').click();
      await expectText(status(page), "Отменена: Синтетичен Рая Илиева. Върнете 2,00 €.");
      const left = await till.rpc("getSales");
      assert.deepEqual(left.map((s) => s.name), ["Синтетичен Иван Николов"]);
    } finally {
      await till.stop();
    }
  });

  test("a lost reply is sent again with the same identifier and books once; a refusal keeps the form", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const sent = [];
      let lose = true;
      await page.route("**/api/rpc", async (route) => {
        const body = route.request().postDataJSON();
        if (body.method !== "saveSale") return route.continue();
        sent.push(route.request().postData());
        if (lose) {
          lose = false;
          await route.fetch(); // the till books the sale ...
          return route.abort("connectionreset"); // ... but its answer never arrives
        }
        return route.continue();
      });
      const name = page.locator("#screen-sell .pupil-name");
      await name.fill("рая");
      await name.press("Enter");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
      await expectText(status(page), "Записано: Синтетичен Рая Илиева — 3,60 €");
      assert.equal(sent.length, 2);
      assert.equal(sent[0], sent[1]);
      assert.equal((await till.rpc("getSales")).length, 1);

      // The till refuses a class it does not know; its words are shown and nothing is lost.
      await name.fill("Нов Ученик");
      await page.locator("#screen-sell .pupil-class").fill("13А");
      await day(page, 3).locator(".seg-item").nth(1).click();
      await page.locator("#save-sale").click();
      await expectText(status(page), "Въведете правилен клас");
      assert.equal(await status(page).textContent(), "Въведете правилен клас");
      assert.equal(await name.inputValue(), "Нов Ученик");
      assert.equal(await page.locator("#screen-sell .pupil-class").inputValue(), "13А");
      assert.equal(await day(page, 3).locator('input[value="Обяд"]').isChecked(), true);
      assert.equal((await till.rpc("getSales")).length, 1);
    } finally {
      await till.stop();
    }
  });
});
