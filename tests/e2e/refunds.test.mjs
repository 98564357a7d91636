// The refund road on the returns screen: the plan before anything is committed, processing
// after the amount is confirmed, cancellation with a reason, single and grouped payouts with
// a paper part, every waiting or refused step with its message, and the review of a payout
// that disagrees with Google. The till's refund routes answer from refund_stubs.mjs.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";
import { balance, euro, plan, requestRow, stubRefunds } from "./refund_stubs.mjs";

let browser;
let till;
before(async () => {
  browser = await launchBrowser();
  till = await Till.start();
  await till.ready({ operator: "Мария" });
});
after(async () => {
  await browser?.close();
  await till?.stop();
});

const IVAN = { student: "Иван Петров", className: "3Б" };
const ivanPlan = (requestId, coupons) => plan({ requestId, ...IVAN, coupons });
const cell = (page, requestId) => page.locator(`#returns-table tr[data-request-id="${requestId}"]`);

async function openReturns(stubs) {
  const { page, context, errors } = await openPage(browser, till, { timezoneId: "Europe/Sofia" });
  const model = await stubRefunds(page, stubs);
  await page.getByRole("button", { name: "Връщания", exact: true }).click();
  await page.locator("#returns-table tbody tr[data-request-id]").first().waitFor();
  return { page, context, errors, model };
}

test("a request shows its plan coupon by coupon and is processed only once the amount is confirmed", { timeout: 120000 }, async () => {
  const items = [
    { date: "2026-12-14", menu: "Обяд" },
    { date: "2026-12-14", menu: "Закуска" },
    { date: "2026-12-16", menu: "Специално меню" },
  ];
  const thePlan = ivanPlan("req-local-0001", [
    { saleId: "g-17", date: "2026-12-14", type: "Обяд", cents: 380 },
    { saleId: "g-17", date: "2026-12-14", type: "Закуска", cents: 210 },
    { saleId: "sale-local-4", date: "2026-12-16", type: "Кюфте", cents: 470, origin: "local" },
  ]);
  const { page, context, errors, model } = await openReturns({
    rows: [
      requestRow({ requestId: "req-local-0001", ...IVAN, items }),
      requestRow({ requestId: "google:g-900", student: "Мира Колева", className: "2А", items: [{ date: "2026-12-15", menu: "Обяд" }], source: "google" }),
    ],
    plans: { "req-local-0001": thePlan },
    refuse: {
      "/api/google-preview": { "google:g-900": "Няма невърнат купон с потвърдена цена в тази база: 2026-12-15 · Обяд" },
    },
  });
  try {
    // Until there is a plan the amount is the request's estimate, said as such.
    assert.match(await cell(page, "req-local-0001").textContent(), /10,10 €ориентировъчно/);

    // A refused preview is said next to its request, and nothing opens.
    await cell(page, "google:g-900").getByRole("button", { name: "Прегледай купоните" }).click();
    await cell(page, "google:g-900").locator(".refusal", { hasText: "Няма невърнат купон с потвърдена цена в тази база: 2026-12-15 · Обяд" }).waitFor();
    assert.equal(await page.locator("dialog[open]").count(), 0);

    await cell(page, "req-local-0001").getByRole("button", { name: "Прегледай купоните" }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.locator("#refund-plan").waitFor();
    const lines = await dialog.locator("#refund-plan tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(lines, [
      ["Понеделник 14.12.2026", "Обяд", "Google", "3,80 €"],
      ["Понеделник 14.12.2026", "Закуска", "Google", "2,10 €"],
      ["Сряда 16.12.2026", "Кюфте", "местна · чака прехвърляне", "4,70 €"],
    ]);
    assert.equal(await dialog.locator("#refund-plan-total").textContent(), "10,60 €");
    assert.match(await dialog.textContent(), /Ориентировъчно по заявлението: 10,10 €/);
    await shot(page, "refund-plan");

    // Without the check box ticked nothing is sent; Escape leaves without processing.
    assert.equal(await page.evaluate(() => document.activeElement.id), "refund-checked");
    await dialog.getByRole("button", { name: "Обработи 10,60 €" }).click();
    await dialog.locator(".status.error", { hasText: "Отбележете, че купоните и сумата са проверени." }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(model.calls["/api/google-process"], undefined);

    // A plan the till no longer accepts is refused inside the dialog; the next try goes through.
    model.refuse["/api/google-process"] = "Покупките са променени. Прегледай отново сумата.";
    await cell(page, "req-local-0001").getByRole("button", { name: "Прегледай купоните" }).click();
    await page.locator("#refund-checked").focus();
    await page.keyboard.press("Space");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Обработи 10,60 €");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open] .status.error", { hasText: "Покупките са променени. Прегледай отново сумата." }).waitFor();
    delete model.refuse["/api/google-process"];
    await page.keyboard.press("Enter");
    await page.locator("dialog[open]").waitFor({ state: "detached" });

    assert.equal(model.calls["/api/google-process"].length, 2);
    assert.deepEqual(model.calls["/api/google-process"][1], { requestId: "req-local-0001", plan: thePlan, operator: "Мария" });
    await cell(page, "req-local-0001").locator(".refund-line", { hasText: "Обработено на касата · чака Google" }).waitFor();
    assert.match(await cell(page, "req-local-0001").textContent(), /10,60 €/);
    assert.equal(await cell(page, "req-local-0001").getByRole("button", { name: "Прегледай купоните" }).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("refunds of one pupil are paid out together, each with its own paper part, and one alone in cash", { timeout: 120000 }, async () => {
  const first = ivanPlan("req-a-000001", [
    { saleId: "g-1", date: "2026-12-14", type: "Обяд", cents: 380 },
    { saleId: "g-1", date: "2026-12-15", type: "Кюфте", cents: 470 },
    { saleId: "g-1", date: "2026-12-15", type: "Закуска", cents: 210 },
  ]);
  // The same pupil as the shared ledger spells him: grouped all the same.
  const second = plan({ requestId: "g-77", student: " иван петров", className: "3 б", coupons: [{ saleId: "g-2", date: "2026-12-17", type: "Обяд", cents: 360 }, { saleId: "g-2", date: "2026-12-18", type: "Обяд", cents: 360 }] });
  const other = plan({ requestId: "req-c-000003", student: "Мира Колева", className: "2А", coupons: [{ saleId: "g-3", date: "2026-12-14", type: "Закуска", cents: 200 }] });
  const rows = [
    requestRow({ requestId: "req-a-000001", ...IVAN, items: [{ date: "2026-12-14", menu: "Обяд" }] }),
    requestRow({ requestId: "google:g-77", ...IVAN, items: [{ date: "2026-12-17", menu: "Обяд" }], source: "google" }),
    requestRow({ requestId: "req-c-000003", student: "Мира Колева", className: "2А", items: [{ date: "2026-12-14", menu: "Закуска" }] }),
  ];
  const { page, context, errors, model } = await openReturns({
    rows,
    balances: [balance("req-a-000001", first), { ...second, requestId: "google:g-77", paidAt: "", operator: "Иван" }, balance("req-c-000003", other)],
  });
  try {
    await cell(page, "req-a-000001").getByRole("button", { name: "Изплати (2 за ученика)" }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.locator("#payout-table").waitFor();
    assert.equal(await dialog.locator("#payout-table tbody tr").count(), 2);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Хартиени купони от 10,60 €");

    // Paper parts the till would refuse are stopped here, with the reason.
    for (const [typed, message] of [
      ["10,61", "Хартиената част не може да е повече от сумата на връщането."],
      ["три", "Въведете сума за хартиените купони, например 3,60."],
    ]) {
      await page.keyboard.press("Control+A");
      await page.keyboard.type(typed);
      await dialog.getByRole("button", { name: "Изплатих сумата" }).click();
      await dialog.locator(".status.error", { hasText: message }).waitFor();
    }
    assert.equal(model.calls["/api/google-paid"], undefined);

    await dialog.locator("#payout-table tbody tr").first().locator("input.paper").fill("3,60");
    await dialog.locator("#payout-table tbody tr").nth(1).locator("input[type=checkbox]").check();
    assert.equal(await dialog.locator("#payout-cash").textContent(), euro(1060 + 720 - 360));
    assert.equal(await dialog.locator("#payout-paper").textContent(), "3,60 €");
    assert.deepEqual(await dialog.locator("#payout-table tbody td output").allTextContents(), ["7,00 €", "7,20 €"]);
    await shot(page, "refund-group-payout");

    // Enter in a paper field moves on rather than pays; the button records the payout.
    await dialog.locator("#payout-table tbody tr").first().locator("input.paper").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    assert.equal(model.calls["/api/google-paid-group"], undefined);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Изплатих сумата");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(model.calls["/api/google-paid-group"], [
      {
        operator: "Мария",
        items: [
          { requestId: "req-a-000001", cents: 1060, student: "Иван Петров", className: "3Б", settlement: { version: 1, totalCents: 1060, paperCents: 360, cashCents: 700 } },
          { requestId: "google:g-77", cents: 720, student: " иван петров", className: "3 б" },
        ],
      },
    ]);
    await cell(page, "req-a-000001").locator(".refund-line.warn", { hasText: "Изплатено на касата от Мария · в брой 7,00 € · с хартиени купони 3,60 € · чака потвърждение от Google" }).waitFor();
    assert.match(await cell(page, "google:g-77").textContent(), /Изплатено на касата от Мария · изцяло в брой/);
    for (const id of ["req-a-000001", "google:g-77"]) assert.equal(await cell(page, id).getByRole("button", { name: /Изплати|Анулирай/ }).count(), 0);

    // Another pupil's refund is not offered in that group, and is paid alone in cash.
    await cell(page, "req-c-000003").getByRole("button", { name: "Изплати", exact: true }).click();
    assert.equal(await page.locator("dialog[open] #payout-table tbody tr").count(), 1);
    await page.locator("dialog[open]").getByRole("button", { name: "Изплатих сумата" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    assert.deepEqual(model.calls["/api/google-paid"], [{ requestId: "req-c-000003", operator: "Мария", settlement: null }]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("every waiting or refused step is shown with its message and offers only what the till allows", { timeout: 120000 }, async () => {
  const one = (id, cents = 360) => plan({ requestId: id, ...IVAN, coupons: [{ saleId: "g-9", date: "2026-12-14", type: "Обяд", cents }] });
  const cases = [
    ["req-wait-00001", { syncStatus: "pending", error: "Чака прехвърляне на локалните покупки в Google. Не изплащай сума." }, ["Обработено на касата · чака Google", "Чака прехвърляне на локалните покупки в Google. Не изплащай сума."], []],
    ["req-refused-01", { syncStatus: "conflict", error: "Заявлението вече е обработено в Google." }, ["Google отказа обработването", "Заявлението вече е обработено в Google."], ["Провери отново"]],
    ["req-synced-001", {}, ["Обработено"], ["Изплати", "Анулирай"]],
    ["req-paywait-01", { paymentPending: true, paidBy: "Иван", paymentOperationId: "mac_1", paymentError: "Изплащането е запазено местно. Чака съвместим Google API." }, ["Обработено", "Изплатено на касата от Иван · изцяло в брой · чака потвърждение от Google", "Изплащането е запазено местно. Чака съвместим Google API."], []],
    ["req-cancel-001", { cancellationPending: true }, ["Обработено", "Анулирането чака потвърждение от Google."], []],
    ["req-paid-00001", { paidAt: "2026-12-14T11:00:00+02:00", paidBy: "Иван", settlement: { version: 1, totalCents: 360, paperCents: 160, cashCents: 200 } }, ["Обработено", "Изплатено 14.12.2026 11:00 · Иван · в брой 2,00 € · с хартиени купони 1,60 €"], []],
  ];
  const rows = cases.map(([id], i) => requestRow({ requestId: id, student: `Ученик ${i + 1}`, className: "4В", items: [{ date: "2026-12-14", menu: "Обяд" }] }));
  // One pupil per row here, so no payout is grouped.
  const balances = cases.map(([id, fields], i) => balance(id, { ...one(id), student: `Ученик ${i + 1}`, className: "4В" }, fields));
  const { page, context, errors, model } = await openReturns({ rows, balances });
  try {
    for (const [id, , texts, buttons] of cases) {
      const row = cell(page, id);
      assert.deepEqual(await row.locator(".refund-line").allTextContents(), texts, id);
      assert.deepEqual(await row.locator(".row-actions button").allTextContents(), buttons, id);
    }
    await shot(page, "refund-states");

    // A refused processing is sent again after a re-check.
    await cell(page, "req-refused-01").getByRole("button", { name: "Провери отново" }).click();
    await cell(page, "req-refused-01").locator(".refund-line", { hasText: "Резултатът се проверява" }).waitFor();
    assert.deepEqual(model.calls["/api/refund-process-recheck"], [{ requestId: "req-refused-01" }]);

    // Cancelling a confirmed, unpaid refund asks for a reason, from the keyboard.
    await cell(page, "req-synced-001").getByRole("button", { name: "Анулирай" }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), "ask-reason");
    await page.keyboard.press("Escape");
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    await cell(page, "req-synced-001").getByRole("button", { name: "Анулирай" }).click();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator("dialog[open] .status.error", { hasText: "Въведете причина за анулирането." }).waitFor();
    await page.locator("#ask-reason").fill("  Родителят се отказа от връщането.  ");
    await page.locator("dialog[open]").getByRole("button", { name: "Анулирай връщането" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    const { coupons, cents, requestId, student, className } = balances[2];
    assert.deepEqual(model.calls["/api/google-cancel"], [
      { requestId: "req-synced-001", reason: "Родителят се отказа от връщането.", operator: "Мария", plan: { requestId, student, className, coupons, cents } },
    ]);
    await cell(page, "req-synced-001").locator(".refund-line", { hasText: "Анулирането чака потвърждение от Google." }).waitFor();
    assert.equal(await cell(page, "req-synced-001").locator(".row-actions button").count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a payout that disagrees with Google shows what to check and is closed by a review with a note", { timeout: 120000 }, async () => {
  const thePlan = ivanPlan("g-501", [
    { saleId: "g-5", date: "2026-12-14", type: "Обяд", cents: 380 },
    { saleId: "g-5", date: "2026-12-15", type: "Пържола", cents: 470 },
  ]);
  const ours = `mac_${"1f".repeat(32)}`;
  const theirs = `mac_${"9c".repeat(32)}`;
  const settlement = { version: 1, totalCents: 850, paperCents: 200, cashCents: 650 };
  const conflict = balance("google:g-501", thePlan, {
    paymentPending: true,
    paymentConflict: true,
    paymentOperationId: ours,
    paidBy: "Мария",
    paidLocallyAt: "2026-12-14T10:15:00+02:00",
    settlement,
    paymentError: "Изплащането в Google е от друга или неустановена операция. Нужно е сверяване.",
    paymentRemoteEvidence: {
      ...thePlan,
      paidAt: "2026-12-14T10:20:00+02:00",
      paidBy: "Петя",
      settlement: null,
      paymentReceipt: { operationId: theirs, cents: 850, settlement: null },
    },
  });
  const { page, context, errors, model } = await openReturns({
    rows: [requestRow({ requestId: "google:g-501", ...IVAN, items: [{ date: "2026-12-14", menu: "Обяд" }, { date: "2026-12-15", menu: "Специално меню" }], source: "google" })],
    balances: [conflict],
  });
  try {
    const row = cell(page, "google:g-501");
    await row.locator(".refund-line.error", { hasText: "Изплащането не съвпада с Google: Изплащането в Google е от друга или неустановена операция. Нужно е сверяване." }).waitFor();
    assert.deepEqual(await row.locator(".row-actions button").allTextContents(), ["Провери изплащането"]);

    await row.getByRole("button", { name: "Провери изплащането" }).click();
    const evidence = page.locator("dialog[open] #payment-evidence");
    await evidence.waitFor();
    const text = await evidence.textContent();
    for (const part of [
      "На тази каса: 8,50 € · в брой 6,50 € · с хартиени купони 2,00 € · отбелязано 14.12.2026 10:15 от Мария",
      `Операция на касата: ${ours}`,
      "В Google е изплатено 14.12.2026 10:20 от Петя · изцяло в брой",
      "Разписка в Google: 8,50 € · изцяло в брой",
      `Операция в разписката: ${theirs}`,
    ])
      assert.ok(text.includes(part), part);
    assert.equal(await page.evaluate(() => document.activeElement.id), "ask-note");
    await shot(page, "refund-payout-conflict");

    await page.locator("dialog[open]").getByRole("button", { name: "Запиши проверката" }).click();
    await page.locator("dialog[open] .status.error", { hasText: "Въведете бележка от проверката." }).waitFor();
    assert.equal(model.calls["/api/refund-payment-review"], undefined);
    await page.locator("#ask-note").fill("Петя е изплатила на другата каса; тук парите не са дадени.");
    await page.locator("dialog[open]").getByRole("button", { name: "Запиши проверката" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    assert.deepEqual(model.calls["/api/refund-payment-review"], [
      { requestId: "google:g-501", note: "Петя е изплатила на другата каса; тук парите не са дадени.", operator: "Мария" },
    ]);
    await row.locator(".refund-line", { hasText: "Изплащането е проверено 14.12.2026 10:05: Петя е изплатила на другата каса; тук парите не са дадени." }).waitFor();
    assert.equal(await row.locator(".row-actions button").count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
