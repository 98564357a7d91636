// Two windows edit one staff note: the save that started from the older version is
// refused with the till's message, and its text stays in the editor.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Till, launchBrowser, openPage, shot } from "./till.mjs";

const CONFLICT = "Бележката е променена в друг прозорец. Текстът ти е запазен като чернова; прегледай бележките отново.";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the notes conflict between two pages keeps the later draft", { timeout: 120000 }, async (t) => {
  const till = await Till.start();
  try {
    await till.ready();
    if (!(await till.answers("/api/notes-list"))) {
      t.skip("the notes routes are not wired in this build");
      return;
    }
    const a = (await openPage(browser, till)).page;
    const b = (await openPage(browser, till)).page;
    const status = (page) => page.locator("#note-status");

    await a.getByRole("button", { name: "Бележки" }).click();
    await a.locator("#note-text").fill("Да се обади на майката");
    await a.locator("#screen-notes .pupil-name").fill("рая");
    await a.locator("#screen-notes .pupil-name").press("Enter");
    await a.locator("#note-save").click();
    await status(a).filter({ hasText: "Бележката е записана." }).waitFor();

    await b.getByRole("button", { name: "Бележки" }).click();
    const item = b.locator("#notes-list li").filter({ hasText: "Да се обади на майката" });
    await item.filter({ hasText: "Синтетичен Рая Илиева, клас Г" }).waitFor();
    await item.getByRole("button", { name: "Редактирай" }).click();
    await b.locator("#note-text").fill("Текст от втория прозорец");

    // After a save the form is a new note again; changing the saved one is chosen.
    assert.equal(await a.locator("#note-text").inputValue(), "");
    await a.locator("#notes-list li").filter({ hasText: "Да се обади на майката" }).getByRole("button", { name: "Редактирай" }).click();
    await a.locator("#note-text").fill("Текст от първия прозорец");
    await a.locator("#note-save").click();
    await status(a).filter({ hasText: "Бележката е записана." }).waitFor();

    await b.locator("#note-save").click();
    await status(b).filter({ hasText: CONFLICT }).waitFor();
    assert.equal(await status(b).textContent(), CONFLICT);
    assert.equal(await b.locator("#note-text").inputValue(), "Текст от втория прозорец");
    await b.locator(".other-version").filter({ hasText: "Текст от първия прозорец" }).waitFor();
    await shot(b, "notes-conflict");

    let [note] = await till.post("/api/notes-list", {});
    assert.equal(note.text, "Текст от първия прозорец");
    assert.equal(note.revision, 2);
    assert.deepEqual(note.student, { name: "Синтетичен Рая Илиева", className: "Г" });

    // Having seen the other text, the second window may save its draft over it.
    await b.locator("#note-save").click();
    await status(b).filter({ hasText: "Бележката е записана." }).waitFor();
    [note] = await till.post("/api/notes-list", {});
    assert.equal(note.text, "Текст от втория прозорец");
    assert.equal(note.revision, 3);
  } finally {
    await till.stop();
  }
});
