// Today's cash over a scripted day of two staff members: the header and the end-of-day
// summary follow every sale, change and cancellation, and agree with a sum of the audit
// log's own before/after totals; the summary prints on one page.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Till, artifacts, atDay, launchBrowser, openPage, shot } from "./till.mjs";

const euro = (c) => `${c < 0 ? "-" : ""}${Math.floor(Math.abs(c) / 100)},${String(Math.abs(c) % 100).padStart(2, "0")} €`;

// What each staff member took and handed back today, summed straight from the events:
// a sale state is worth its total while active; an event moves the difference of its states.
function fromEvents(events, today) {
  const worth = (text) => {
    const record = text ? JSON.parse(text) : null;
    return record && record.status === "active" ? record.total : 0;
  };
  const staff = {};
  for (const e of events) {
    if (!String(e.at).startsWith(today) || !["sale", "update", "cancel"].includes(e.kind)) continue;
    const s = (staff[e.employee] ??= { sales: 0, changes: 0, cancellations: 0, refunds: 0, taken: 0, returned: 0 });
    s[{ sale: "sales", update: "changes", cancel: "cancellations" }[e.kind]] += 1;
    const delta = worth(e.after) - worth(e.before);
    if (delta > 0) s.taken += delta;
    else s.returned -= delta;
  }
  for (const s of Object.values(staff)) s.net = s.taken - s.returned;
  return staff;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("today's cash per staff member follows the day and matches the audit log", { timeout: 180000 }, async (t) => {
  const till = await Till.start();
  try {
    const { week } = await till.ready();
    if (!(await till.answers("/api/day-cash"))) {
      t.skip("this build has no day-cash route");
      return;
    }
    // Monday morning on the page's clock: selling asks nothing about past days.
    let { page, errors } = await openPage(browser, till, { now: atDay(week, 0) });
    const net = page.locator("#cash-net");
    const status = page.locator("#sale-status");
    const dialog = page.locator("dialog.ask[open]");
    const row = (name) => page.locator("#sales-table tbody tr").filter({ hasText: name });
    const day = (i) => page.locator(`#sale-form .day-row[data-day="${i}"]`);
    const lunch = (i, value) => day(i).locator("label.seg-item").filter({ has: page.locator(`input[value="${value}"]`) });
    const saved = (text) => status.filter({ hasText: text }).waitFor();
    const sell = async (typed, pupil, days, total) => {
      await page.locator("#screen-sell .pupil-name").fill(typed);
      await page.locator("#screen-sell .suggestions li[aria-selected=true]").filter({ hasText: pupil }).waitFor();
      await page.locator("#screen-sell .pupil-name").press("Enter");
      await days();
      await page.locator("#save-sale").click();
      await saved(`Записано: ${pupil} — ${total}`);
    };
    const expectNet = (text) => net.filter({ hasText: text }).waitFor();

    // Мария sells two and changes one.
    await sell("петров", "Синтетичен Александър Петров", async () => {
      await lunch(0, "Обяд").click();
      await day(0).locator(".toggle").click();
    }, "5,60 €");
    await expectNet("5,60 €");
    await sell("иванова", "Синтетичен Мария Иванова", () => lunch(1, "Кюфте").click(), "4,50 €");
    await expectNet("10,10 €");
    await row("Александър Петров").getByRole("button", { name: "Промени" }).click();
    await lunch(2, "Обяд").click();
    await page.locator("#save-sale").click();
    await saved("Промяната е записана");
    await expectNet("13,70 €");

    // Иван takes over: one sale, one cancellation of Мария's sale, one change that hands money back.
    await page.locator(".operator-chip").click();
    await page.locator("#ask-employee").fill("Иван");
    await page.keyboard.press("Enter");
    await page.locator(".operator-chip").filter({ hasText: "Иван" }).waitFor();
    await sell("стоянова", "Синтетичен Елена Стоянова", () => page.locator("#week-lunch").press("Space"), "18,00 €");
    await expectNet("31,70 €");
    await row("Мария Иванова").getByRole("button", { name: "Анулирай" }).click();
    await dialog.locator('[data-role="confirm"]').click();
    await saved("Анулирана: Синтетичен Мария Иванова. Върнете 4,50 €.");
    await expectNet("27,20 €");
    await row("Елена Стоянова").getByRole("button", { name: "Промени" }).click();
    await lunch(4, "").click();
    await page.locator("#save-sale").click();
    await saved("Промяната е записана");
    await expectNet("23,60 €");
    await page.locator("#cash-line").filter({ hasText: "Иван 9,90 € · Мария 13,70 €" }).waitFor();

    // The till's summary is the sum of the audit log's deltas, member by member.
    const state = (await till.get("/api/state")).body;
    const cash = await till.post("/api/day-cash", {});
    const today = cash.date;
    const expected = fromEvents(state.events, today);
    assert.deepEqual(Object.keys(expected).sort(), ["Иван", "Мария"]);
    assert.deepEqual(expected["Мария"], { sales: 2, changes: 1, cancellations: 0, refunds: 0, taken: 1370, returned: 0, net: 1370 });
    assert.deepEqual(expected["Иван"], { sales: 1, changes: 1, cancellations: 1, refunds: 0, taken: 1800, returned: 810, net: 990 });
    for (const s of cash.staff) {
      const { employee, ...tally } = s;
      assert.deepEqual(tally, expected[employee], employee);
    }
    const sum = (k) => Object.values(expected).reduce((a, s) => a + s[k], 0);
    assert.deepEqual(cash.totals, { sales: 3, changes: 2, cancellations: 1, refunds: 0, taken: sum("taken"), returned: sum("returned"), net: sum("net") });

    // The end-of-day summary shows the same, per staff member and in all; seen from a page
    // on the computer's own clock, as at the end of the day.
    const { page: late, errors: lateErrors } = await openPage(browser, till);
    page = late;
    await page.locator("#cash-chip").click();
    await page.locator("#screen-cash").waitFor();
    const shown = async (who) => (await page.locator(`#cash-table tr[data-employee="${who}"]`).locator("th, td:not(.sign)").allTextContents()).slice(1);
    const asShown = (s) => [String(s.sales), String(s.changes), String(s.cancellations), String(s.refunds), euro(s.taken), euro(s.returned), euro(s.net)];
    assert.deepEqual(await shown("Мария"), asShown(expected["Мария"]));
    assert.deepEqual(await shown("Иван"), asShown(expected["Иван"]));
    assert.deepEqual(await shown("total"), asShown(cash.totals));
    await shot(page, "cash-today");

    // Printed: the summary alone on one A4 page.
    await page.emulateMedia({ media: "print" });
    const pdf = join(artifacts, "cash-end-of-day.pdf");
    await page.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
    const pages = ((await readFile(pdf, "latin1")).match(/\/Type\s*\/Page\b/g) || []).length;
    assert.equal(pages, 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(lateErrors, []);
  } finally {
    await till.stop();
  }
});
