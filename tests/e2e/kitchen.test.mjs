// The kitchen report after a few sales: counts per day and class, today marked, one A4 page.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { LARGE, Till, artifacts, launchBrowser, openPage, shot } from "./till.mjs";

const KEYS = ["regularLunch", "p", "kf", "kb", "totalLunch", "snack"]; // the columns of each day

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The numbers of one class row (or "total") as [day][column].
async function shown(page, cls) {
  const cells = await page.locator(`#kitchen-table tr[data-class="${cls}"] td`).allTextContents();
  assert.equal(cells.length, 30, `row ${cls}`);
  return Array.from({ length: 5 }, (_, d) => cells.slice(d * 6, d * 6 + 6).map(Number));
}

test("kitchen counts per day and class, refreshed after a cancellation, printed on one page", { timeout: 120000 }, async () => {
  const till = await Till.start();
  try {
    await till.ready();
    await till.rpc("setSecondGradeEnabled", [true], "second-grade-on-1");
    await till.sell("Синтетичен Александър Петров", "А", [["Обяд", true], ["КФ", false]]);
    const cancelled = await till.sell("Синтетичен Мария Иванова", "А", [["Обяд", false], ["", false], ["П", false]]);
    await till.sell("Синтетичен Георги Димитров", "А", [["Обяд", false]]);
    await till.sell("Синтетичен Елена Стоянова", "Б", [["", true], ["", false], ["", false], ["", false], ["КБ", true]]);
    await till.sell("Синтетичен Десислава Ангелова", "2А", [["", false], ["", false], ["", false], ["Обяд", true]]);

    const { page } = await openPage(browser, till);
    await page.getByRole("button", { name: "Кухня" }).click();
    await page.locator("#kitchen-table tbody tr").first().waitFor();

    const a = await shown(page, "А");
    assert.deepEqual(a[0], [3, 0, 0, 0, 3, 1]); // Monday: three regular lunches, one snack
    assert.deepEqual(a[1], [0, 0, 1, 0, 1, 0]); // Tuesday: one Кюфте
    assert.deepEqual(a[2], [0, 1, 0, 0, 1, 0]); // Wednesday: one Пържола
    assert.deepEqual((await shown(page, "Б"))[4], [0, 0, 0, 1, 1, 1]);
    assert.deepEqual((await shown(page, "2А"))[3], [1, 0, 0, 0, 1, 1]);
    assert.deepEqual((await shown(page, "total"))[0], [3, 0, 0, 0, 3, 2]);

    // Every cell agrees with the till's report, and the classes come in the fixed order.
    const report = await till.rpc("getKitchenReport");
    const classes = await page.locator("#kitchen-table tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.class));
    assert.deepEqual(classes, ["А", "Б", "В", "Г", "Д", "2А", "2Б", "2В", "2Г"]);
    for (const [row, cls] of classes.entries()) {
      const cells = await shown(page, cls);
      report.days.forEach((day, d) => assert.deepEqual(cells[d], KEYS.map((k) => day.classes[row][k]), `${cls} ${day.name}`));
    }
    const todays = await page.locator("#kitchen-table th.day-head.today").evaluateAll((ths) => ths.map((t) => Number(t.dataset.day)));
    assert.deepEqual(todays, report.todayIndex >= 0 ? [report.todayIndex] : []);
    await shot(page, "kitchen");

    // A cancelled sale leaves the report once it is read again.
    await till.rpc("changeSale", [
      { saleId: "cancel-from-test-1", operation: "cancel", targetSaleId: cancelled.targetSaleId, expectedRevision: "1", operatorName: "Мария" },
    ]);
    await page.getByRole("button", { name: "Обнови", exact: true }).click();
    await page.locator("#kitchen-table tr[data-class=\"А\"] td").first().filter({ hasText: "2" }).waitFor();
    assert.deepEqual((await shown(page, "А"))[2], [0, 0, 0, 0, 0, 0]);

    // Printed: the report alone, on one A4 page.
    await page.emulateMedia({ media: "print" });
    await page.setViewportSize({ width: 1123, height: 794 });
    await shot(page, "kitchen-print");
    const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    await writeFile(join(artifacts, "kitchen-print.pdf"), pdf);
    const pages = (pdf.toString("latin1").match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.equal(pages, 1);
    await page.emulateMedia({ media: "screen" });

    await page.setViewportSize(LARGE);
    await shot(page, "kitchen-1920");
  } finally {
    await till.stop();
  }
});
