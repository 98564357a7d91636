// What a day at the counter showed: prices per lunch, notes, the safe answer of every
// cancelling question, new pupils, Latin letters, the kitchen's today, second grade, the
// seller's name, the buttons' room, the keyboard hint, roster rows, past days, a kept draft,
// the till's link and the class filter of the picker.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { after, before, describe, test } from "node:test";
import { Till, atDay, launchBrowser, openPage, shot } from "./till.mjs";

const status = (page) => page.locator("#sale-status");
const dialog = (page) => page.locator("dialog.ask[open]");
const rows = (page) => page.locator("#sales-table tbody tr");
const nameField = (page) => page.locator("#screen-sell .pupil-name");
const classField = (page) => page.locator("#screen-sell .pupil-class");
const lunchButton = (page, day, lunch) => page.locator(`#sale-form .day-row[data-day="${day}"] label.seg-item`).filter({ has: page.locator(`input[value="${lunch}"]`) });
const snackButton = (page, day) => page.locator(`#sale-form .day-row[data-day="${day}"] .toggle`);

async function expectText(locator, text, timeout = 10000) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout });
}

// Days as [lunch, snack] pairs by the buttons of the form.
async function tick(page, days) {
  for (const [i, [lunch, snack]] of days.entries()) {
    if (lunch) await lunchButton(page, i, lunch).click();
    if (snack) await snackButton(page, i).click();
  }
}

async function pickPupil(page, typed, full) {
  await nameField(page).fill(typed);
  await expectText(page.locator("#screen-sell .suggestions li[aria-selected=true]"), full);
  await nameField(page).press("Enter");
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("the page at the counter", { timeout: 240000 }, () => {
  test("the shown total is the booked total for every price setting and choice of days", async () => {
    const PRICES = [
      { "Обяд": 360, "Пържола": 450, "Кюфте": 450, "Кебапче": 450, "Закуска": 200 },
      { "Обяд": 360, "Пържола": 450, "Кюфте": 480, "Кебапче": 520, "Закуска": 200 },
      { "Обяд": 395, "Пържола": 610, "Кюфте": 455, "Кебапче": 505, "Закуска": 125 },
    ];
    const CHOICES = [
      [["", false], ["", false], ["", false], ["Пържола", false], ["Кебапче", false]],
      [["Обяд", true], ["Кюфте", false], ["Кебапче", true], ["", false], ["Пържола", false]],
    ];
    const pupils = ["Александър Петров", "Мария Иванова", "Елена Стоянова", "Иван Николов", "Никола Тодоров", "Симона Колева"];
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const results = [];
      let n = 0;
      for (const prices of PRICES) {
        await till.post("/api/settings", { prices });
        await page.reload();
        await page.locator(".loading").waitFor({ state: "detached" });
        for (const days of CHOICES) {
          const pupil = `Синтетичен ${pupils[n++]}`;
          await pickPupil(page, pupil.toLowerCase(), pupil);
          await tick(page, days);
          const shown = await page.locator("#sale-total").textContent();
          await page.locator("#save-sale").click();
          await expectText(status(page), `Записано: ${pupil}`);
          const booked = (await till.rpc("getSales")).find((s) => s.name === pupil).total;
          const expected = days.reduce((sum, [lunch, snack]) => sum + (lunch ? prices[lunch] : 0) + (snack ? prices["Закуска"] : 0), 0);
          results.push([pupil, shown, booked, expected]);
        }
      }
      const euro = (c) => `${Math.floor(c / 100)},${String(c % 100).padStart(2, "0")} €`;
      for (const [pupil, shown, booked, expected] of results) {
        assert.equal(shown, booked, pupil);
        assert.equal(booked, euro(expected), pupil);
      }
    } finally {
      await till.stop();
    }
  });

  test("every question that cancels, refunds, restores or closes starts on Назад, and Enter changes nothing", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      await till.sell("Синтетичен Рая Илиева", "Г", [["Обяд", true]]);
      await till.post("/api/notes-save", { mutationId: `note-${randomUUID()}`, note: { id: `note-${randomUUID()}`, text: "Бележка за проба", student: null, done: false, deleted: false }, expectedRevision: 0 });
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const ledger = async () => {
        const state = (await till.get("/api/state")).body;
        return JSON.stringify([state.sales, state.closed, state.config.week, await till.post("/api/notes-list", {})]);
      };
      const start = await ledger();
      const archive = join(tmpdir(), `mealtix-archive-${randomUUID()}.sqlite`);
      await writeFile(archive, "not an archive");
      const DIALOGS = [
        ["cancel a sale", "sell", () => rows(page).first().getByRole("button", { name: "Анулирай" }).click()],
        ["undo the last sale", "sell", () => page.locator("#undo-last").click()],
        ["delete a note", "notes", () => page.locator("#notes-list li").first().getByRole("button", { name: "Изтрий" }).click()],
        ["close the week", "week", () => page.locator("#close-week").click()],
        [
          "restore from an archive",
          "settings",
          async () => {
            await page.locator("#restore-file").setInputFiles(archive);
            await page.locator("#restore-start").click();
          },
        ],
      ];
      const TITLES = { sell: "Продажба", notes: "Бележки", week: "Седмица", settings: "Настройки" };
      for (const [what, screen, open] of DIALOGS) {
        await page.getByRole("button", { name: TITLES[screen], exact: true }).click();
        await page.locator(`#screen-${screen}`).waitFor();
        await page.waitForLoadState("networkidle");
        await open();
        await dialog(page).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.role), "cancel", what);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Назад", what);
        await page.keyboard.press("Enter");
        await dialog(page).waitFor({ state: "detached" });
        assert.equal(await ledger(), start, what);
      }
    } finally {
      await till.stop();
    }
  });

  test("a note saved is kept when the next one is typed", async () => {
    const till = await Till.start();
    try {
      await till.ready();
      const { page } = await openPage(browser, till);
      await page.getByRole("button", { name: "Бележки" }).click();
      const long = "Първа бележка. ".repeat(260).slice(0, 4000);
      await page.locator("#note-text").fill(long);
      await page.locator("#note-save").click();
      await expectText(page.locator("#note-status"), "Бележката е записана.");
      await expectText(page.locator("#screen-notes h2").first(), "Нова бележка");
      assert.equal(await page.locator("#note-text").inputValue(), "");
      await page.locator("#note-text").fill("Втора бележка");
      await page.locator("#note-save").click();
      await expectText(page.locator("#notes-list li"), "Втора бележка");
      const notes = (await till.post("/api/notes-list", {})).filter((n) => !n.deleted);
      assert.deepEqual(notes.map((n) => n.text).sort(), [long, "Втора бележка"].sort());
    } finally {
      await till.stop();
    }
  });

  test("a typed name that is no pupil is sold only after the notice, with the nearest names offered", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });

      // A misspelt name: the real pupil is offered and taken.
      await nameField(page).fill("Синтетичен Алксандър Петров");
      await classField(page).fill("А");
      await expectText(page.locator("#pupil-note"), "Нов ученик: Синтетичен Алксандър Петров, клас А");
      await tick(page, [["Обяд", false]]);
      await page.locator("#save-sale").click();
      await dialog(page).waitFor();
      await expectText(dialog(page), "В клас А няма ученик с име Синтетичен Алксандър Петров.");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.role), "cancel");
      await shot(page, "sell-new-pupil-notice");
      await dialog(page).getByRole("button", { name: "Синтетичен Александър Петров, клас А" }).click();
      await expectText(status(page), "Записано: Синтетичен Александър Петров — 3,60 €");

      // A new name: said once, then sold; the next sale of that pupil asks nothing.
      await nameField(page).fill("Пешо Непознат");
      await classField(page).fill("Б");
      await tick(page, [["", false], ["Обяд", false]]);
      await page.locator("#save-sale").click();
      await expectText(dialog(page), "Касата ще създаде нов ученик с това име и клас");
      await dialog(page).locator('[data-role="confirm"]').click();
      await expectText(status(page), "Записано: Пешо Непознат — 3,60 €");
      await nameField(page).fill("пешо непознат");
      await classField(page).fill("Б");
      assert.equal(await page.locator("#pupil-note").isHidden(), true);
      await tick(page, [["", false], ["", false], ["Обяд", false]]);
      await page.locator("#save-sale").click();
      await expectText(status(page), "Записано: пешо непознат — 3,60 €");
      const sales = await till.rpc("getSales");
      assert.deepEqual(sales.map((s) => [s.name, s.classLetter]), [["Синтетичен Александър Петров", "А"], ["Пешо Непознат", "Б"], ["пешо непознат", "Б"]]);
    } finally {
      await till.stop();
    }
  });

  test("Latin letters find the Cyrillic names and become Cyrillic class letters", async () => {
    const till = await Till.start();
    try {
      await till.ready();
      const { page } = await openPage(browser, till);
      const NAMES = [
        ["petrov", "Синтетичен Александър Петров"],
        ["Пeтров", "Синтетичен Александър Петров"], // a Latin e
        ["sintetichen stoyanova", "Синтетичен Елена Стоянова"],
        ["MAPИЯ", "Синтетичен Мария Иванова"], // Latin M, A, P
        ["hristov", "Синтетичен Калоян Христов"],
      ];
      for (const [typed, full] of NAMES) {
        await nameField(page).fill(typed);
        await expectText(page.locator("#screen-sell .suggestions li[aria-selected=true]"), full);
      }
      const CLASSES = [["A", "А"], ["2a", "2А"], ["б", "Б"], ["B", "В"], ["2G", "2Г"]];
      for (const [typed, cyrillic] of CLASSES) {
        await classField(page).fill("");
        await classField(page).pressSequentially(typed);
        assert.equal(await classField(page).inputValue(), cyrillic, typed);
      }
    } finally {
      await till.stop();
    }
  });

  test("the kitchen report of another week marks no day as today", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const next = new Date(Date.parse(`${week}T00:00:00Z`) + 7 * 86400000).toISOString().slice(0, 10);
      await till.rpc("selectRecordsWeek", [{ week: next, expectedWeek: week, operationId: `week-${randomUUID()}` }]);
      await till.sell("Синтетичен Александър Петров", "А", [["Обяд", true], ["КФ", false], ["Обяд", true], ["", true], ["П", false]]);
      await till.sell("Синтетичен Теодора Маринова", "Г", [["Обяд", false], ["КБ", false], ["Обяд", false], ["Обяд", false], ["Обяд", false]]);
      await till.sell("Синтетичен Мартин Стефанов", "Д", [["", true], ["", true], ["", true], ["", true], ["КФ", true]]);
      const { page } = await openPage(browser, till);
      await page.getByRole("button", { name: "Кухня" }).click();
      await page.locator("#kitchen-table tbody tr").first().waitFor();
      await expectText(page.locator("#screen-kitchen h2"), "Кухненски отчет · седмица");
      assert.equal(await page.locator(".today-tag").count(), 0);
      assert.equal(await page.locator("#kitchen-table .today").count(), 0);
      assert.equal(await page.locator(".today-box").textContent(), "");
      await shot(page, "kitchen-next-week");
    } finally {
      await till.stop();
    }
  });

  test("second grade while it is off: said in the picker and beside the refusal, nothing booked", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      for (const [name, cls] of [["Синтетичен Десислава Ангелова", ""], ["Синтетичен Десислава Ангелова", "2а"]]) {
        await nameField(page).fill(name);
        await classField(page).fill(cls);
        await expectText(page.locator("#pupil-note.error"), "Клас 2А е втори клас, а втори клас сега не купува — включете „Учениците от втори клас могат да купуват“ в Настройки.");
      }
      await tick(page, [["Обяд", false]]);
      await page.locator("#save-sale").click();
      await expectText(status(page), "втори клас сега не купува");
      assert.equal((await till.rpc("getSales")).length, 0);
    } finally {
      await till.stop();
    }
  });

  test("the list names who sold; the lunch buttons have room; the hint says what Tab, Alt+W and the class field do", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      await till.sell("Синтетичен Йоана Павлова", "Д", [["Обяд", false]]);
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      const meta = rows(page).first().locator(".who .meta");
      assert.equal(await meta.locator(".seller").textContent(), "Мария");
      assert.doesNotMatch(await meta.textContent(), /Устройство/);

      // Every lunch button keeps at least 5px between its word and its edges.
      const room = await page.locator("#sale-form .day-row[data-day='0'] .seg-item span").evaluateAll((spans) =>
        spans.map((span) => {
          const range = document.createRange();
          range.selectNodeContents(span);
          const text = range.getBoundingClientRect();
          const box = span.getBoundingClientRect();
          return [span.textContent, Math.min(text.left - box.left, box.right - text.right)];
        }),
      );
      for (const [word, gap] of room) assert.ok(gap >= 5, `${word}: ${gap}px`);

      // Tab goes to the day's snack, then to the next day, as the hint says.
      const hint = await page.locator("#sale-keys").textContent();
      assert.match(hint, /Tab — закуска, после следващия ден/);
      assert.match(hint, /Alt\+W — обяд всеки ден/);
      await pickPupil(page, "симона", "Синтетичен Симона Колева");
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
      assert.equal(await focused(), "Понеделник: Без обяд");
      await page.keyboard.press("Tab");
      assert.equal(await focused(), "Понеделник: закуска");
      await page.keyboard.press("Tab");
      assert.equal(await focused(), "Вторник: Без обяд");
      await page.keyboard.press("Alt+KeyW");
      assert.equal(await page.locator("#sale-total").textContent(), "18,00 €");
      assert.equal(await page.locator("#week-lunch").isChecked(), true);

      // With a class typed, the picker offers that class only.
      await nameField(page).fill("");
      await classField(page).fill("Б");
      await nameField(page).fill("синтетичен");
      const offered = await page.locator("#screen-sell .suggestions li .s-class").allTextContents();
      assert.ok(offered.length === 3 && offered.every((c) => c === "клас Б"), offered.join(", "));
    } finally {
      await till.stop();
    }
  });

  test("past days are marked and booked only after one question", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 3) }); // Thursday
      const past = await page.locator("#sale-form .day-row").evaluateAll((r) => r.map((row) => row.classList.contains("past")));
      assert.deepEqual(past, [true, true, true, false, false]);
      await expectText(page.locator('#sale-form .day-row[data-day="0"] small'), "минал");

      await pickPupil(page, "теодора", "Синтетичен Теодора Маринова");
      await tick(page, [["Обяд", false], ["", false], ["", false], ["Обяд", false]]);
      await page.locator("#save-sale").click();
      await expectText(dialog(page), "Този ден вече мина:");
      await page.keyboard.press("Enter"); // Назад
      await expectText(status(page), "Продажбата не е записана. Формата е запазена.");
      assert.equal((await till.rpc("getSales")).length, 0);
      await page.locator("#save-sale").click();
      await dialog(page).locator('[data-role="confirm"]').click();
      await expectText(status(page), "Записано: Синтетичен Теодора Маринова — 7,20 €");

      // Only today and later: no question.
      await pickPupil(page, "димитър", "Синтетичен Димитър Атанасов");
      await tick(page, [["", false], ["", false], ["", false], ["", true]]);
      await page.locator("#save-sale").click();
      await expectText(status(page), "Записано: Синтетичен Димитър Атанасов — 2,00 €");
      assert.equal((await till.rpc("getSales")).length, 2);
    } finally {
      await till.stop();
    }
  });

  test("a half-filled sale asks before the page goes and is back after a reload", async () => {
    const till = await Till.start();
    try {
      const { week } = await till.ready();
      const { page } = await openPage(browser, till, { now: atDay(week, 0) });
      await pickPupil(page, "мартин", "Синтетичен Мартин Стефанов");
      await tick(page, [["", false], ["Кюфте", true]]);
      const asked = [];
      page.on("dialog", (d) => {
        asked.push(d.type());
        d.accept();
      });
      await page.reload();
      await page.locator(".loading").waitFor({ state: "detached" });
      assert.deepEqual(asked, ["beforeunload"]);
      assert.equal(await nameField(page).inputValue(), "Синтетичен Мартин Стефанов");
      assert.equal(await classField(page).inputValue(), "Д");
      assert.equal(await page.locator('#sale-form .day-row[data-day="1"] input[value="Кюфте"]').isChecked(), true);
      assert.equal(await page.locator("#sale-total").textContent(), "6,50 €");
      await page.locator("#save-sale").click();
      await expectText(status(page), "Записано: Синтетичен Мартин Стефанов — 6,50 €");

      // A saved form leaves nothing to ask about.
      await page.reload();
      await page.locator(".loading").waitFor({ state: "detached" });
      assert.deepEqual(asked, ["beforeunload"]);
      assert.equal(await nameField(page).inputValue(), "");
    } finally {
      await till.stop();
    }
  });

  test("the header says at once when the till stops answering", async () => {
    const till = await Till.start();
    try {
      await till.ready();
      const { page } = await openPage(browser, till);
      const link = page.locator("#link-state");
      await page.locator('#link-state[data-state="ok"]').waitFor();
      await till.stop();
      const stopped = Date.now();
      await page.locator('#link-state[data-state="lost"]').waitFor({ timeout: 8000 });
      assert.ok(Date.now() - stopped < 6000);
      assert.equal(await link.textContent(), "Касата не отговаря");
      await expectText(page.locator("#notices .notice.error"), "Касата не отговаря.");
    } finally {
      await till.stop();
    }
  });

  test("a refused roster file names its row and nothing is imported", async () => {
    const till = await Till.start();
    try {
      await till.ready();
      const { page } = await openPage(browser, till);
      await page.getByRole("button", { name: "Настройки" }).click();
      const FILES = [
        ["roster.csv", "Име;Клас\nРая Петрова;А\n\nБорис Иванов;3Б\n", "Невалиден ученик на ред 4 (Борис Иванов): касата продава само на първи и втори клас"],
        ["roster.json", JSON.stringify([{ name: "Рая", grade: 1, letter: "А" }, { name: "Ина", grade: 1, letter: "Ж" }]), "Невалиден ученик на позиция 2 в списъка (Ина): паралелката трябва да е буква от А до Е"],
        ["names.csv", "Име;Клас\n;2Б\n", "Невалиден ученик на ред 2: липсва име"],
      ];
      for (const [name, text, message] of FILES) {
        await page.locator("#roster-file").setInputFiles({ name, mimeType: "text/plain", buffer: Buffer.from(text) });
        await page.getByRole("button", { name: "Внеси учениците" }).click();
        await expectText(page.locator("#io-status"), message);
      }
      const state = (await till.get("/api/state")).body;
      assert.ok(!state.students.some((s) => ["Рая Петрова", "Ина", "Рая"].includes(s.name)));
    } finally {
      await till.stop();
    }
  });
});
