// Refunds through the page and the built till in the local synthetic mode against the
// gateway simulator: a request entered at the till and one a parent made in Google are
// planned, processed, delivered and paid out together with a paper part, each job applied
// once; a payout whose receipt names another operation is a conflict staff review with a
// note; a confirmed refund is cancelled with a reason.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { openPage, shot } from "./till.mjs";
import { couponText, euro } from "./refund_stubs.mjs";

const addDays = (iso, n) => new Date(Date.parse(`${iso}T00:00:00Z`) + n * 86400000).toISOString().slice(0, 10);
const bgDate = (iso) => iso.split("-").reverse().join(".");
const DAYS = ["Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък"];

let browser;
let sim;
let till;
let week;
let setup;
before(async () => {
  setup = await simulatedCounter();
  ({ browser, sim, till, week } = setup);
  await till.post("/api/settings", { autoGoogleSales: true });
});
after(() => setup?.stop());

const until = (done, what, limit) => cyclesUntil(till, done, what, limit);

const uiSale = async (id) => (await till.rpc("getBootstrapData")).sales.find((s) => s.saleId === id);

// A pupil's sale, transferred and bound to its shared copy.
async function boughtInGoogle(name, classLetter, days) {
  const { saleId } = await till.sell(name, classLetter, days);
  await until(async () => (await uiSale(saleId))?.readOnly === true, "the sale bound to its shared copy");
  return saleId;
}

// A parent's request in the shared ledger, as the form leaves it; items [{date, menu}].
async function sharedRequest(id, student, className, items) {
  const { requests } = await sim.control("GET", "ledger");
  const now = new Date();
  requests.push({
    requestId: id,
    student,
    className,
    coupons: couponText(items),
    status: "ВАЛИДНО",
    totalCoupons: String(items.length),
    refundAmount: euro(items.reduce((sum, i) => sum + ({ Обяд: 360, Закуска: 200 }[i.menu] ?? 450), 0)),
    submittedAt: now.toLocaleString("bg-BG", { timeZone: "Europe/Sofia", day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" }).replace(/ г\.,?/, "").replace(" ч.", ""),
    submittedAtMs: now.getTime(),
    processed: false,
    recordState: "COMPLETE",
  });
  await sim.control("POST", "ledger", { requests });
}

const inView = (requestId) =>
  until(async () => (await till.rpc("getReturnViewData")).requests.some((r) => r.requestId === requestId), "the request in the snapshot");

const balances = async () => (await till.post("/api/google-balances")).records;
const balanceOf = async (requestId) => (await balances()).find((b) => b.requestId === requestId);
const sharedRecord = async (id) => (await sim.control("GET", "ledger")).records.find((r) => r.requestId === id);
async function jobsOf(requestId) {
  const { applications } = await sim.control("GET", "applications");
  return Object.values(applications).filter((a) => a.requestId === requestId);
}

const row = (page, requestId) => page.locator(`#returns-table tr[data-request-id="${requestId}"]`);
const lines = (page, requestId) => row(page, requestId).locator(".refund-line").allTextContents();

async function openReturns() {
  const opened = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  await opened.page.getByRole("button", { name: "Връщания", exact: true }).click();
  await opened.page.locator("#returns-table tbody tr").first().waitFor();
  return opened;
}

// Presses a row's button from the keyboard.
async function press(page, requestId, name) {
  await row(page, requestId).getByRole("button", { name, exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.locator("dialog[open]").waitFor();
}

const activeText = (page) => page.evaluate(() => document.activeElement?.textContent);

// Processes a request through the till's routes, as the page does after the preview.
async function processed(requestId) {
  const plan = await till.post("/api/google-preview", { requestId });
  await till.post("/api/google-process", { requestId, plan, operator: "Мария" });
  await until(async () => (await balanceOf(requestId))?.syncStatus === "synced", "the processing confirmed");
  return plan;
}

test("a request entered at the till and a parent's request are processed and paid out together, once each", { timeout: 180000 }, async () => {
  const name = "Синтетичен Никола Тодоров";
  await boughtInGoogle(name, "В", [["Обяд", true], ["П", false], ["Обяд", false]]);
  const googleId = `g-${randomUUID().slice(0, 8)}`;
  await sharedRequest(googleId, name, "В", [{ date: addDays(week, 2), menu: "Обяд" }]);
  await inView(`google:${googleId}`);
  const { page, context, errors, outside } = await openReturns();
  try {
    // The local request from the keyboard: the pupil from the suggestions, Monday's lunch
    // and snack, Tuesday's special lunch.
    const form = page.locator(".return-form");
    await form.locator(".pupil-name").focus();
    await page.keyboard.type("Никола Тод");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await form.locator(".pupil-class").inputValue(), "В");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Обяд");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Space");
    await form.locator(".return-day").nth(1).locator("select").focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await form.getByRole("button", { name: "Запиши заявлението" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("#return-status", { hasText: `Заявлението за ${name} е записано.` }).waitFor();
    const local = (await till.rpc("getReturnViewData")).requests.find((r) => r.source === "local" && r.student === name);
    assert.equal(local.coupons, couponText([{ date: week, menu: "Обяд" }, { date: week, menu: "Закуска" }, { date: addDays(week, 1), menu: "Специално меню" }]));

    // The plan coupon by coupon before anything is committed, at the sale's own prices.
    await press(page, local.requestId, "Прегледай купоните");
    const dialog = page.locator("dialog[open]");
    const shown = await dialog.locator("#refund-plan tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(shown, [
      [`Понеделник ${bgDate(week)}`, "Обяд", "Google", "3,60 €"],
      [`Понеделник ${bgDate(week)}`, "Закуска", "Google", "2,00 €"],
      [`Вторник ${bgDate(addDays(week, 1))}`, "Пържола", "Google", "4,50 €"],
    ]);
    assert.equal(await dialog.locator("#refund-plan-total").textContent(), "10,10 €");
    await shot(page, "refund-flow-plan");
    await page.keyboard.press("Space");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await activeText(page), "Обработи 10,10 €");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.locator(".notice", { hasText: "Връщането е обработено и чака Google." }).waitFor();

    // The parent's request, the same way.
    await press(page, `google:${googleId}`, "Прегледай купоните");
    assert.deepEqual(await page.locator("dialog[open] #refund-plan tbody tr td:last-child").allTextContents(), ["3,60 €"]);
    await page.keyboard.press("Space");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });

    // The cycle delivers both; the snapshot's records make them synced.
    // The page follows the cycle by itself.
    await until(async () => (await balanceOf(local.requestId))?.syncStatus === "synced" && (await balanceOf(`google:${googleId}`))?.syncStatus === "synced", "both refunds confirmed");
    for (const id of [local.requestId, `google:${googleId}`]) {
      await row(page, id).getByRole("button", { name: "Изплати (2 за ученика)" }).waitFor({ timeout: 15000 });
      assert.deepEqual(await lines(page, id), ["Обработено"], id);
      assert.deepEqual(await row(page, id).locator(".row-actions button").allTextContents(), ["Изплати (2 за ученика)", "Анулирай"], id);
    }
    // The till's own request became a processed row of the shared ledger.
    const shared = (await sim.control("GET", "ledger")).requests.find((r) => r.requestId === local.requestId);
    assert.equal(shared.processed, true);

    // Both paid out together; the local one partly against paper coupons.
    await press(page, local.requestId, "Изплати (2 за ученика)");
    const payout = page.locator("dialog[open]");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Хартиени купони от 10,10 €");
    await page.keyboard.type("2,00");
    await payout.locator("#payout-table tbody tr").nth(1).locator("input[type=checkbox]").check();
    assert.equal(await payout.locator("#payout-cash").textContent(), "11,70 €");
    await shot(page, "refund-flow-payout");
    await payout.locator("#payout-table tbody tr").nth(1).locator("input.paper").focus();
    await page.keyboard.press("Enter");
    assert.equal(await activeText(page), "Изплатих сумата");
    await page.keyboard.press("Enter");
    await payout.waitFor({ state: "detached" });
    await page.locator(".notice", { hasText: "Изплащането на 2 връщания е записано и чака потвърждение от Google." }).waitFor();

    // Delivered, and the snapshot's payment receipts confirm them with the split.
    await until(async () => (await balanceOf(local.requestId))?.paidAt && (await balanceOf(`google:${googleId}`))?.paidAt, "both payouts confirmed");
    const split = { version: 1, totalCents: 1010, paperCents: 200, cashCents: 810 };
    const localRecord = await sharedRecord(local.requestId);
    assert.deepEqual(localRecord.paymentReceipt.settlement, split);
    assert.equal((await sharedRecord(googleId)).paymentReceipt.settlement, undefined);

    // The page shows what the ledger books.
    await row(page, local.requestId).locator(".refund-line.ok", { hasText: "Изплатено " }).waitFor({ timeout: 15000 });
    await row(page, `google:${googleId}`).locator(".refund-line.ok", { hasText: "Изплатено " }).waitFor({ timeout: 15000 });
    const booked = await balances();
    for (const id of [local.requestId, `google:${googleId}`]) {
      const b = booked.find((x) => x.requestId === id);
      assert.equal(b.paymentPending, false, id);
      assert.equal(await row(page, id).locator("td.num").textContent(), euro(b.cents), id);
      assert.equal(await row(page, id).locator(".row-actions button").count(), 0, id);
    }
    assert.deepEqual(booked.find((x) => x.requestId === local.requestId).settlement, split);
    const paidLine = (await lines(page, local.requestId))[1];
    assert.match(paidLine, /^Изплатено \d{2}\.\d{2}\.\d{4} \d{2}:\d{2} · Мария · в брой 8,10 € · с хартиени купони 2,00 €$/);
    assert.match((await lines(page, `google:${googleId}`))[1], /· Мария · изцяло в брой$/);

    // Each job was applied once however many cycles ran.
    for (const id of [local.requestId, googleId]) {
      const jobs = await jobsOf(id);
      assert.deepEqual(jobs.map((j) => j.kind).sort(), ["paid", "process"], id);
      for (const j of jobs) assert.deepEqual([j.applied, j.problem], [1, null], `${id} ${j.kind}`);
    }
    // The till's own request, now also a shared row, is listed once.
    const listed = (await till.rpc("getReturnViewData")).requests.filter((r) => r.student === name);
    assert.deepEqual(listed.map((r) => r.requestId).sort(), [local.requestId, `google:${googleId}`].sort());
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
  }
});

test("a payout whose receipt names another operation is shown with what to check and closed by a review", { timeout: 180000 }, async () => {
  const name = "Синтетичен Рая Илиева";
  await boughtInGoogle(name, "Г", [["Обяд", false], ["Обяд", false]]);
  const id = `g-${randomUUID().slice(0, 8)}`;
  await sharedRequest(id, name, "Г", [{ date: week, menu: "Обяд" }]);
  await inView(`google:${id}`);
  await processed(`google:${id}`);
  const theirs = `mac_${"9c".repeat(32)}`;
  await sim.control("POST", "outcome", { action: "paid", requestId: id, state: "applied", receipt: { operationId: theirs } });
  const { page, context, errors } = await openReturns();
  try {
    await press(page, `google:${id}`, "Изплати");
    await page.keyboard.press("Enter"); // from the paper field to the button
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    await until(async () => (await balanceOf(`google:${id}`))?.paymentConflict, "the payout in conflict");
    await row(page, `google:${id}`).locator(".refund-line.error").waitFor({ timeout: 15000 });
    const message = "Изплащането в Google е от друга или неустановена операция. Нужно е сверяване.";
    assert.deepEqual(await lines(page, `google:${id}`), ["Обработено", `Изплащането не съвпада с Google: ${message}`]);
    assert.deepEqual(await row(page, `google:${id}`).locator(".row-actions button").allTextContents(), ["Провери изплащането"]);

    await press(page, `google:${id}`, "Провери изплащането");
    const evidence = await page.locator("dialog[open] #payment-evidence").textContent();
    const ours = (await balanceOf(`google:${id}`)).paymentOperationId;
    for (const part of [message, "На тази каса: 3,60 € · изцяло в брой", `Операция на касата: ${ours}`, "Разписка в Google: 3,60 € · изцяло в брой", `Операция в разписката: ${theirs}`])
      assert.ok(evidence.includes(part), part);
    await shot(page, "refund-flow-payout-conflict");
    await page.keyboard.type("Парите са дадени тук; разписката в Google е от друга каса.");
    await page.locator("dialog[open]").getByRole("button", { name: "Запиши проверката" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    await row(page, `google:${id}`).locator(".refund-line", { hasText: "Изплащането е проверено" }).waitFor();
    assert.equal(await row(page, `google:${id}`).locator(".row-actions button").count(), 0);

    // No new payout after the review, and the simulator applied the payout once.
    const again = await till.postRaw("/api/google-paid", { requestId: `google:${id}`, operator: "Мария", settlement: null });
    assert.equal(again.status, 400);
    assert.equal(again.body.error, "Изплащането вече е отбелязано местно. Не изплащай повторно.");
    await till.post("/api/google-refresh").catch(() => {});
    const paid = (await jobsOf(id)).filter((j) => j.kind === "paid");
    assert.equal(paid.length, 1);
    assert.equal(paid[0].applied, 1);
    assert.deepEqual(errors, []);
  } finally {
    await sim.control("DELETE", "outcomes");
    await context.close();
  }
});

test("a confirmed, unpaid refund is cancelled with a reason the shared ledger keeps", { timeout: 180000 }, async () => {
  const name = "Синтетичен Йоана Павлова";
  await boughtInGoogle(name, "Д", [["", true]]);
  const id = `g-${randomUUID().slice(0, 8)}`;
  await sharedRequest(id, name, "Д", [{ date: week, menu: "Закуска" }]);
  await inView(`google:${id}`);
  await processed(`google:${id}`);
  const { page, context, errors } = await openReturns();
  try {
    await press(page, `google:${id}`, "Анулирай");
    await page.keyboard.type("Детето е на училище този ден.");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await activeText(page), "Анулирай връщането");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    await page.locator(".notice", { hasText: "Анулирането е записано и чака Google." }).waitFor();
    await until(async () => (await balanceOf(`google:${id}`))?.cancelled === true, "the cancellation confirmed");
    await row(page, `google:${id}`).locator(".refund-line", { hasText: "Анулирано" }).waitFor({ timeout: 15000 });
    assert.deepEqual(await lines(page, `google:${id}`), ["Анулирано: Детето е на училище този ден."]);
    assert.equal(await row(page, `google:${id}`).locator(".row-actions button").count(), 0);
    const record = await sharedRecord(id);
    assert.equal(record.cancelled, true);
    assert.deepEqual({ reason: record.cancellation.reason, operator: record.cancellation.operator }, { reason: "Детето е на училище този ден.", operator: "Мария" });
    const jobs = await jobsOf(id);
    assert.deepEqual(jobs.map((j) => [j.kind, j.applied]).sort(), [["cancel", 1], ["process", 1]]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a refund of a purchase whose transfer waits is held with the reason, then delivered once the purchase is in Google", { timeout: 180000 }, async () => {
  await sim.control("POST", "outcome", { action: "importReserve", state: "pending", times: 0 });
  const name = "Синтетичен Калоян Христов";
  const { saleId } = await till.sell(name, "Д", [["КФ", false]]);
  await until(async () => (await uiSale(saleId))?.transferState === "pending", "the transfer sent and held");
  const requestId = `return-${randomUUID()}`;
  await till.rpc("addManualCouponReturn", [{ requestId, student: name, className: "Д", days: [{ date: week, lunch: "Специално меню", snack: false }] }], requestId);
  const { page, context, errors } = await openReturns();
  try {
    await press(page, requestId, "Прегледай купоните");
    const cells = await page.locator("dialog[open] #refund-plan tbody tr td").allTextContents();
    assert.deepEqual(cells, [`Понеделник ${bgDate(week)}`, "Кюфте", "местна · чака прехвърляне", "4,50 €"]);
    await page.keyboard.press("Space");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    const waiting = "Чака прехвърляне на локалните покупки в Google. Не изплащай сума.";
    await until(async () => (await balanceOf(requestId))?.error === waiting, "the refund held for the transfer");
    await row(page, requestId).locator(".refund-line", { hasText: waiting }).waitFor({ timeout: 15000 });
    assert.deepEqual(await lines(page, requestId), ["Обработено на касата · чака Google", waiting]);
    assert.equal(await row(page, requestId).locator(".row-actions button").count(), 0);
    assert.deepEqual(await jobsOf(requestId), []);

    await sim.control("DELETE", "outcomes");
    await until(async () => (await balanceOf(requestId))?.syncStatus === "synced", "the refund delivered after the transfer");
    await row(page, requestId).getByRole("button", { name: "Изплати", exact: true }).waitFor({ timeout: 15000 });
    assert.deepEqual(await lines(page, requestId), ["Обработено"]);
    const jobs = await jobsOf(requestId);
    assert.deepEqual(jobs.map((j) => [j.kind, j.applied, j.problem]), [["process", 1, null]]);
    assert.equal((await sharedRecord(requestId)).coupons[0].saleId, saleId);
    assert.deepEqual(errors, []);
  } finally {
    await sim.control("DELETE", "outcomes");
    await context.close();
  }
});
