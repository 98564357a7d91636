// The Google screen against the till's own transfers and overview, and a change of a sale
// kept in Google, whose routes answer from the page's side here in the shapes the till gives
// (a Google copy needs the gateway), so the change the page sends can be checked and pictured.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

let browser;
let till;
let sales = [];
before(async () => {
  browser = await launchBrowser();
  till = await Till.start();
  await till.ready();
  for (let i = 0; i < 53; i += 1)
    sales.push(await till.sell(`Синтетичен Ученик ${i + 1}`, "АБВГД"[i % 5], [["Обяд", true], ["КФ", false], ["Обяд", i % 2 === 0], ["", true], ["П", false]]));
  sales = (await till.rpc("getBootstrapData")).sales;
});
after(async () => {
  await browser?.close();
  await till?.stop();
});

const json = (body) => ({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify({ ok: true, result: body, warning: "" }) });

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
    assert.match(await page.locator("#transfer-summary").textContent(), /Няма продажби за преглед/);
    await page.locator("#sync-counts", { hasText: "Чакат Google 53" }).waitFor();
    assert.equal(await page.locator("#sync-attention li.pending").count(), 53);
    assert.match(await page.locator("#sync-attention").textContent(), /Чака потвърждение от Google/);
    await shot(page, "sync-overview-pending");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a sale kept in Google is changed through a reviewed change", { timeout: 120000 }, async () => {
  const { page, context, errors } = await openPage(browser, till);
  try {
    const target = sales[sales.length - 1];
    const submitted = [];
    // The week's list shows the newest sale as a Google one.
    await page.route("**/api/rpc", async (route) => {
      const method = route.request().postDataJSON()?.method;
      if (method !== "getBootstrapData") return route.continue();
      const reply = await route.fetch();
      const body = await reply.json();
      for (const s of body.result?.sales || [])
        if (s.saleId === target.saleId) Object.assign(s, { readOnly: true, transferState: "synced", transferred: true, sourceLabel: "От Google" });
      await route.fulfill({ response: reply, body: JSON.stringify(body) });
    });
    await page.route("**/api/google-sale-preview", (route) =>
      route.fulfill(
        json({
          ok: true,
          googleSaleChangesVersion: 1,
          localSnapshot: true,
          replacesOperationId: "",
          sale: { ...target, saleId: "g-77", revision: "rev-5", readOnly: false, reserveTransfer: "", localSnapshot: true },
          config: { weekStart: "2026-12-14", lunchPrice: 3.6, specialPrice: 4.5, snackPrice: 2 },
        }),
      ),
    );
    await page.route("**/api/google-sale-submit", async (route) => {
      submitted.push(route.request().postDataJSON());
      await route.fulfill(json({ ok: true, id: submitted[0].saleId, state: "pending" }));
    });
    await page.reload();
    await page.locator(".loading").waitFor({ state: "detached" });
    const row = page.locator(`tr[data-sale-id="${target.saleId}"]`);
    await row.locator(".delivery.synced").waitFor();
    assert.equal(await row.locator(".delivery").textContent(), "Записана в Google");
    await row.getByRole("button", { name: "Промени" }).click();
    await page.locator("dialog.ask #gc-lunch-3").selectOption("Обяд");
    await page.locator("#google-change-total", { hasText: "€" }).waitFor();
    await shot(page, "sync-google-change");
    await page.getByRole("button", { name: "Изпрати промяната" }).click();
    await page.locator(".notice", { hasText: "чака потвърждение от Google" }).waitFor();
    assert.equal(submitted.length, 1);
    const { payload, localSaleId, context: sent } = submitted[0];
    assert.equal(localSaleId, target.saleId);
    assert.equal(sent.sale.revision, "rev-5");
    assert.equal(payload.saleId, submitted[0].saleId);
    assert.equal(payload.targetSaleId, "g-77");
    assert.equal(payload.expectedRevision, "rev-5");
    assert.equal(payload.operation, "update");
    assert.equal(payload.localSnapshot, true);
    assert.equal(payload.operatorName, "Мария");
    assert.deepEqual(payload.days.map((d) => [d.lunch, d.snack, d.special]), [
      [true, true, ""],
      [true, false, "КФ"],
      [true, true, ""],
      [true, true, ""],
      [true, false, "П"],
    ]);
    assert.equal(payload.weekLunch, true);
    assert.equal(payload.weekSnack, false);
    assert.deepEqual(errors, []);
  } finally {
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
  }
});
