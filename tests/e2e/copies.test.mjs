// An open page reads its screens again for every copy the till stores, also for two copies
// that Google exported within one second (the same export time).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { cyclesUntil, simulatedCounter } from "./gateway.mjs";
import { openPage } from "./till.mjs";

let setup;
before(async () => {
  setup = await simulatedCounter();
});
after(() => setup?.stop());

const request = (id) => ({
  requestId: id, student: "Синтетичен Петър Иванов", className: "Б", coupons: "Понеделник – 04.01.2027 → Обяд",
  status: "ВАЛИДНО", totalCoupons: "1", refundAmount: "3,60 €", submittedAt: "03.01.2027 09:00:00", submittedAtMs: 1, processed: false,
});

test("a second copy of the same export second reaches the open returns screen", { timeout: 90000 }, async () => {
  const { sim, till, browser } = setup;
  const rows = async () => (await till.rpc("getCouponReturnRequests")).requests.map((r) => r.requestId);
  const copyWith = (ids) => cyclesUntil(till, async () => (await rows()).length === ids.length, `a copy with ${ids}`);

  // From here every copy carries the same export time.
  const { lastAnswered } = await sim.control("GET", "clock");
  const at = new Date(Date.parse(lastAnswered || new Date().toISOString()) + 3600 * 1000).toISOString();
  await sim.control("POST", "clock", { exportedAt: at });
  await sim.control("POST", "ledger", { requests: [request("g-copy1")] });
  await copyWith(["g-copy1"]);

  const { page, context, errors } = await openPage(browser, till);
  try {
    await page.getByRole("button", { name: "Връщания", exact: true }).click();
    const row = (id) => page.locator(`#returns-table tr[data-request-id="google:${id}"]`);
    await row("g-copy1").waitFor();

    await sim.control("POST", "ledger", { requests: [request("g-copy1"), request("g-copy2")] });
    await copyWith(["g-copy1", "g-copy2"]);
    assert.equal((await till.post("/api/google-status")).lastSuccess, at);
    await row("g-copy2").waitFor({ timeout: 20000 });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
