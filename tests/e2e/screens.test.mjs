// Every screen at the two screen sizes of the canteen: it fits across, loads nothing from
// outside the page, raises no script error; a picture of each goes to the artefact folder.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { LARGE, SMALL, Till, launchBrowser, openPage, shot } from "./till.mjs";

const SCREENS = [
  ["sell", "Продажба"],
  ["kitchen", "Кухня"],
  ["week", "Седмица"],
  ["history", "История"],
  ["returns", "Връщания"],
  ["notes", "Бележки"],
  ["sync", "Google"],
  ["settings", "Настройки"],
];

let browser;
let till;
before(async () => {
  browser = await launchBrowser();
  till = await Till.start();
  await till.ready();
  await till.sell("Синтетичен Александър Петров", "А", [["Обяд", true], ["КФ", false], ["Обяд", true], ["", true], ["П", false]]);
  await till.sell("Синтетичен Теодора Маринова", "Г", [["Обяд", false], ["Обяд", false], ["Обяд", false], ["Обяд", false], ["Обяд", false]]);
  await till.sell("Синтетичен Мартин Стефанов", "Д", [["", true], ["", true], ["", true], ["", true], ["", true]]);
});
after(async () => {
  await browser?.close();
  await till?.stop();
});

for (const [label, viewport] of [["1366", SMALL], ["1920", LARGE]]) {
  test(`every screen at ${viewport.width}×${viewport.height}`, { timeout: 120000 }, async () => {
    const { page, context, outside, errors } = await openPage(browser, till, { viewport });
    try {
      for (const [id, title] of SCREENS) {
        await page.getByRole("button", { name: title, exact: true }).click();
        await page.locator(`#screen-${id}`).waitFor();
        await page.waitForLoadState("networkidle");
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= viewport.width, `${id} is ${width}px wide`);
        await shot(page, `screen-${id}-${label}`);
      }
      assert.deepEqual(outside, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
