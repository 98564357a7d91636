// The Google line under the header and the Google card of the settings, against the built
// till: in the local synthetic mode against the gateway simulator (a real copy, a failure
// with its back-off, the switch), and on a plain profile (the web-app form, the exchange
// file, the owner's sign-in up to the opened page and its cancel).
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { GatewaySim, syntheticTill } from "./gateway.mjs";
import { Till, launchBrowser, openPage, repo, shot } from "./till.mjs";

const ZONE = "Europe/Sofia";
const COPY_TIME = "2026-12-14T10:35:00+02:00";
const COPY_SHOWN = "Последно копие: 14.12.2026 10:35";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function toSettings(page) {
  await page.getByRole("button", { name: "Настройки", exact: true }).click();
  await page.locator("#google-card").waitFor();
}

// Saves the API form; a cycle that is just running makes the till ask to wait, as it would
// ask anyone at the counter, so the save is tried again.
async function saveApi(page) {
  const said = page.locator("#google-api-status");
  for (let i = 0; i < 5; i += 1) {
    await page.locator("#google-api-form").getByRole("button", { name: "Запази" }).click();
    let text = "Записва се…";
    while (text === "Записва се…") text = await said.innerText();
    if (text === "Връзката е запазена.") return;
    await page.waitForTimeout(500);
  }
  assert.fail(await said.innerText());
}

test("synthetic mode: the line shows the copy, the failure and its back-off, and goes with the switch", { timeout: 120000 }, async () => {
  const sim = await GatewaySim.start();
  let till;
  try {
    await sim.control("POST", "clock", { exportedAt: COPY_TIME });
    till = await Till.start(await syntheticTill(sim));
    await till.ready();
    const { page, context, errors, outside } = await openPage(browser, till, { timezoneId: ZONE });
    const activity = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/activity") activity.push(Date.now());
    });
    const line = page.locator("#google-line");
    try {
      await line.getByText(COPY_SHOWN).waitFor({ timeout: 20000 });
      assert.equal(await line.getAttribute("data-state"), "ok");
      await shot(page, "google-line-ok");

      // The page's own reads mark no activity; a person's keys and clicks do, once in 30 s.
      await page.waitForTimeout(5500);
      assert.equal(activity.length, 0);
      await page.keyboard.press("Shift");
      await page.keyboard.press("Shift");
      await page.mouse.click(5, 400);
      await page.waitForTimeout(300);
      assert.equal(activity.length, 1);

      // Google does not answer: the till's own words and the back-off, counting down.
      await sim.control("POST", "fault", { kind: "status", status: 503, times: 0 });
      await line.getByRole("button", { name: "Обнови от Google" }).click();
      await page.locator('#google-line[data-state="error"]').waitFor({ timeout: 15000 });
      const status = await till.post("/api/google-status");
      assert.ok(status.error, "the till recorded the failure");
      await line.getByText(status.error).waitFor();
      await line.getByText(/^Нов опит след \d+ сек\.$/).waitFor({ timeout: 15000 });
      assert.match(await line.innerText(), new RegExp(COPY_SHOWN)); // the old copy stays in use
      await toSettings(page);
      await page.locator("#google-last").getByText(status.error).waitFor();
      await shot(page, "google-settings-api-error");

      // The API connection has only its switch here, and no sign-in on a TEST target.
      assert.equal(await page.locator("#google-web-form").isHidden(), true);
      assert.equal(await page.locator("#google-sign-block").isHidden(), true);
      await page.locator("#google-summary").getByText("Връзката е включена · API, тестов проект").waitFor();
      await sim.control("DELETE", "faults");
      await page.locator("#google-api-form .toggle").click();
      await saveApi(page);
      await line.waitFor({ state: "hidden" });
      assert.equal((await till.post("/api/google-status")).enabled, false);

      await sim.control("POST", "clock", { exportedAt: "2026-12-14T11:00:00+02:00" });
      await page.locator("#google-api-form .toggle").click();
      await saveApi(page);
      await line.getByText("Последно копие: 14.12.2026 11:00").waitFor({ timeout: 20000 });
      assert.equal(await line.getAttribute("data-state"), "ok");
      assert.deepEqual(errors, []);
      assert.deepEqual(outside, []);
    } finally {
      await context.close();
    }
  } finally {
    await till?.stop();
    await sim.stop();
  }
});

function exchangeFile(exportedAt, extra = {}) {
  const request = {
    student: "Синтетичен Борис Костов",
    className: "2Б",
    coupons: "Пн обяд",
    status: "Ново",
    totalCoupons: "1",
    refundAmount: "3,60",
    submittedAt: "14.12.2026 09:00",
    processed: false,
    requestId: "R1",
  };
  // Outside the synthetic mode every copy carries the shared registry.
  const registry = { commonTestRegistryVersion: 1, environment: "production", registryRevision: 0, paperRecords: [], returnAttemptClosures: [] };
  const snapshot = { format: "tixel-reserve-v3", protocol: 3, exportedAt, requests: [request], records: [], sales: [], ...registry, ...extra };
  return { name: "obmen.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(snapshot)) };
}

test("plain profile: the exchange file, the web-app form that keeps its key, the owner's sign-in", { timeout: 120000 }, async () => {
  // The till opens the sign-in page with the system's opener; this one only notes the address.
  const bin = await mkdtemp(join(tmpdir(), "mealtix-e2e-opener-"));
  const opened = join(bin, "opened.txt");
  await writeFile(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(join(bin, "xdg-open"), 0o755);
  const till = await Till.start({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    await till.ready();
    const { page, context, errors, outside } = await openPage(browser, till, { timezoneId: ZONE });
    try {
      await toSettings(page);
      assert.equal(await page.locator("#google-line").isHidden(), true); // no connection
      await page.locator("#google-summary").getByText("Връзката е изключена · уеб приложение").waitFor();

      // The exchange file: read in the page, the till's verdict shown as it is.
      const file = page.locator("#google-file");
      const status = page.locator("#google-file-status");
      const importing = page.locator("#google-file-import");
      const cases = [
        [{ name: "x.json", mimeType: "application/json", buffer: Buffer.from("{нe") }, "Файлът не е JSON. Изберете файла за обмен от резервната система."],
        [exchangeFile(COPY_TIME, { format: "other" }), "Нужен е файл за обмен на резервната система."],
        [exchangeFile(COPY_TIME), "Копието от 14.12.2026 10:35 е прието: 0 покупки, 1 заявление."],
        [exchangeFile("2026-12-14T10:34:59+02:00"), "Получено е по-старо Google копие. Запазените данни остават."],
      ];
      for (const [chosen, message] of cases) {
        await file.setInputFiles(chosen);
        await importing.click();
        await status.getByText(message, { exact: true }).waitFor();
      }
      await shot(page, "google-settings-file");

      // The web-app form: refusals keep what was typed; the key is kept without retyping.
      const url = page.locator("#google-url");
      const key = page.locator("#google-key");
      const save = page.getByRole("button", { name: "Запази връзката" });
      const said = page.locator("#google-web-status");
      const secret = "k".repeat(31);
      await url.fill("https://example.org/macros/s/abc/exec");
      await key.fill(secret + "1");
      await save.click();
      await said.getByText("Нужен е Google адрес на връзката, завършващ на /exec.").waitFor();
      assert.equal(await key.inputValue(), secret + "1");
      assert.equal((await till.post("/api/google-status")).url, ""); // nothing stored
      // The web-app host is the build's; the address form is Google's published one.
      await url.fill("https://script.google.com/macros/s/AKfycb_e2e-Test/exec");
      await key.fill(secret);
      await save.click();
      await said.getByText("Ключът трябва да съдържа поне 32 символа.").waitFor();
      assert.equal(await url.inputValue(), "https://script.google.com/macros/s/AKfycb_e2e-Test/exec");

      await key.fill(secret + "2");
      await save.click();
      await said.getByText("Връзката е запазена.").waitFor();
      assert.equal(await key.inputValue(), "");
      await page.locator("#google-key-note").getByText("Запазен е ключ.", { exact: false }).waitFor();
      assert.equal((await page.content()).includes(secret), false);

      // Switched on with the key field left empty: the stored key stays.
      await page.locator("#google-web-form .toggle").click();
      await save.click();
      await said.getByText("Връзката е запазена.").waitFor();
      const saved = await till.post("/api/google-status");
      assert.equal(saved.enabled, true);
      assert.equal(saved.hasKey, true);
      assert.equal(JSON.stringify(saved).includes(secret), false);
      const connection = JSON.parse(await readFile(join(till.profile, "google-connection.json"), "utf8"));
      assert.equal(connection.key, secret + "2");
      await page.locator("#google-line").waitFor();
      await shot(page, "google-settings-web");

      // The owner's sign-in on the working API target: the till opens Google's page, the
      // card follows the attempt, and a cancel ends it.
      const registry = JSON.parse(await readFile(join(repo, "resources", "resource-environments.json"), "utf8"));
      const production = registry.environments.production;
      const client = JSON.parse(await readFile(join(repo, "build", "resources", "desktop-oauth-client.json"), "utf8"));
      const scopes = ["spreadsheets", "userinfo.email", "drive", "script.scriptapp", "script.external_request"];
      await writeFile(
        join(till.profile, "google-connection.json"),
        JSON.stringify({
          transport: "apps-script-api",
          apiEnvironment: "production",
          testOnly: false,
          scriptId: production.apiScriptId,
          cloudProjectId: client.installed.project_id,
          apiDeploymentId: production.allowedApiDeployments[0],
          oauthClientId: client.installed.client_id,
          oauthScopes: ["openid", ...scopes.map((s) => `https://www.googleapis.com/auth/${s}`)],
          oauthAccount: "desktop-owner",
          sales: production.salesSheetId,
          returns: production.returnsSheetId,
          enabled: false,
        }),
      );
      await writeFile(join(till.profile, "google-oauth-client.json"), JSON.stringify(client));
      await page.getByRole("button", { name: "Продажба", exact: true }).click();
      await toSettings(page);
      await page.locator("#google-summary").getByText("Връзката е изключена · API, работен проект").waitFor();
      const sign = page.locator("#google-sign-status");
      await page.locator("#google-sign-in").click();
      await sign.getByText("Потвърди входа в отворения Google прозорец.").waitFor();
      await page.locator("#google-sign-cancel").waitFor();
      await shot(page, "google-settings-sign-in");
      for (let i = 0; i < 100 && !(await readFile(opened, "utf8").catch(() => "")); i += 1) await page.waitForTimeout(50);
      assert.match(await readFile(opened, "utf8"), /^https:\/\/\S+code_challenge=/);
      await page.locator("#google-sign-cancel").click();
      await sign.getByText("Входът е прекратен. Старото разрешение е запазено.").waitFor({ timeout: 10000 });
      await page.locator("#google-sign-cancel").waitFor({ state: "hidden" });
      assert.equal(await page.locator("#google-sign-in").isEnabled(), true);
      assert.deepEqual(errors, []);
      assert.deepEqual(outside, []);
    } finally {
      await context.close();
    }
  } finally {
    await till.stop();
    await rm(bin, { recursive: true, force: true });
  }
});
