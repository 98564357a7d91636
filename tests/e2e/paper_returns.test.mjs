// A paper return on the returns screen of a till in the local synthetic mode, whose own
// ledger keeps the paper-return registry: the coupons are entered one by one with their
// reference and verified price, processed once the paper is confirmed, then paid out in
// cash with the keyboard; a refusal of the till stays in the dialog.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

let browser;
let till;
let week;
before(async () => {
  browser = await launchBrowser();
  till = await Till.start({ env: { MEALTIX_TEST_MODE: "1" }, files: { ".synthetic-sandbox": "LOCAL_SYNTHETIC_ONLY\n" } });
  ({ week } = await till.ready({ operator: "Мария" }));
});
after(async () => {
  await browser?.close();
  await till?.stop();
});

const row = (page, id) => page.locator(`#returns-table tr[data-request-id="${id}"]`);

function addDays(iso, n) {
  const [y, m, d] = iso.split("-").map(Number);
  const t = new Date(Date.UTC(y, m - 1, d + n));
  return t.toISOString().slice(0, 10);
}

test("a paper return is processed coupon by coupon and paid out in cash", { timeout: 120000 }, async () => {
  const day = addDays(week, 7);
  const other = addDays(week, 8);
  for (const [requestId, date] of [
    ["paper-e2e-one", day],
    ["paper-e2e-two", other],
  ])
    await till.rpc("addManualCouponReturn", [{ requestId, student: "Синтетичен Петров", className: "А", days: [{ date, lunch: "Обяд", snack: true }] }]);
  const { page, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  try {
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    await row(page, "paper-e2e-one").waitFor();
    await row(page, "paper-e2e-one").getByRole("button", { name: "Хартиени купони" }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.locator("#paper-coupons").waitFor();
    const lines = await dialog.locator("#paper-coupons tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 2).map((c) => c.textContent)));
    const shown = `Понеделник ${day.slice(8, 10)}.${day.slice(5, 7)}.${day.slice(0, 4)}`;
    assert.deepEqual(lines, [
      [shown, "Обяд"],
      [shown, "Закуска"],
    ]);

    // The keyboard: reference, Enter, price, Enter, … then the confirmation box.
    await page.keyboard.type("АБ 101");
    await page.keyboard.press("Enter");
    await page.keyboard.type("3,60");
    await page.keyboard.press("Enter");
    await page.keyboard.type("аб  101");
    await page.keyboard.press("Enter");
    await page.keyboard.type("2,00");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "paper-confirmed");
    assert.equal(await dialog.locator("#paper-total").textContent(), "5,60 €");
    await page.keyboard.press("Space");
    await shot(page, "paper-return-coupons");

    // The same paper coupon twice: the till refuses, and the dialog says so.
    await dialog.getByRole("button", { name: "Обработи хартиените купони" }).click();
    await dialog.locator(".status.error", { hasText: "Един хартиен купон е посочен два пъти." }).waitFor();
    await dialog.getByLabel("Номер на купон 2").fill("АБ 102");
    await dialog.getByRole("button", { name: "Обработи хартиените купони" }).click();
    await dialog.waitFor({ state: "detached" });

    await row(page, "paper-e2e-one").getByText("Чака изплащане в брой").waitFor();
    const ledger = await till.rpc("getPaperReturnLedger");
    assert.equal(ledger.records.length, 1);
    assert.deepEqual(ledger.records[0].coupons.map((c) => [c.reference, c.cents]), [
      ["аб 101", 360],
      ["аб 102", 200],
    ]);

    // The payout: part offset against paper coupons, the rest in cash, given in person.
    await row(page, "paper-e2e-one").getByRole("button", { name: "Изплати 5,60 €" }).click();
    const pay = page.locator("dialog[open]");
    await pay.locator("#paper-part").waitFor();
    await page.keyboard.type("1,60");
    assert.equal(await pay.locator("#paper-cash").textContent(), "4,00 €");
    await pay.getByRole("button", { name: "Изплатих сумата" }).click();
    await pay.locator(".status.error", { hasText: "Потвърдете, че парите са предадени лично." }).waitFor();
    await pay.locator("#paper-cash-given").check();
    await shot(page, "paper-return-payout");
    await pay.getByRole("button", { name: "Изплатих сумата" }).click();
    await pay.waitFor({ state: "detached" });
    await row(page, "paper-e2e-one").getByText("Изплатено от Мария").waitFor();
    const paid = (await till.rpc("getPaperReturnLedger")).records[0];
    assert.deepEqual(paid.settlement, { version: 1, totalCents: 560, paperCents: 160, cashCents: 400 });
    assert.equal(paid.revision, 2);

    // The other request for the same pupil cannot reuse a handed-in coupon.
    await row(page, "paper-e2e-two").getByRole("button", { name: "Хартиени купони" }).click();
    const second = page.locator("dialog[open]");
    await second.getByLabel("Номер на купон 1").fill("АБ 101");
    await second.getByLabel("Проверена цена на купон 1").fill("3,60");
    await second.getByLabel("Номер на купон 2").fill("АБ 201");
    await second.getByLabel("Проверена цена на купон 2").fill("2,00");
    await second.locator("#paper-confirmed").check();
    await second.getByRole("button", { name: "Обработи хартиените купони" }).click();
    await second.locator(".status.error", { hasText: "Купонът или денят вече участва в хартиено връщане. Провери историята." }).waitFor();
    await page.keyboard.press("Escape");
    await shot(page, "paper-return-list");
    assert.deepEqual(errors, []);
  } finally {
    await page.context().close();
  }
});

test("the kitchen shows the paper coupons of the shared registry's copy for the week", { timeout: 60000 }, async () => {
  const { page, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  // The shared registry is not used in the local synthetic mode: its summary is put into
  // the start-up data as a till of the shared back end would give it.
  const byDate = { [addDays(week, 1)]: { "Обяд": 2, "Пържола": 0, "Кюфте": 1, "Кебапче": 0, "Закуска": 0, "Специално меню": 0 } };
  await page.route("**/api/rpc", async (route) => {
    if (route.request().postDataJSON()?.method !== "getBootstrapData") return route.continue();
    const response = await route.fetch();
    const json = await response.json();
    json.result.paperKitchen = { version: 1, available: true, fromCache: true, asOf: "2027-01-04T09:00:00+02:00", byDate, details: null };
    return route.fulfill({ response, json });
  });
  try {
    await page.reload();
    await page.locator(".loading").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Кухня", exact: true }).click();
    const note = page.locator("#paper-kitchen");
    await note.waitFor();
    const shown = `${addDays(week, 1).slice(8, 10)}.${addDays(week, 1).slice(5, 7)}`;
    assert.match(await note.textContent(), new RegExp(`${shown} Обяд 2.*${shown} Кюфте 1`));
    await shot(page, "paper-kitchen");
    assert.deepEqual(errors, []);
  } finally {
    await page.context().close();
  }
});
