// Settings: the till's operator and name, prices, second grade, backups and restore,
// export and the two imports, the Google connection.
import { newOperationId } from "../api.js";
import { ask, busy, dateField, filePicker, fileStamp, h, readFile, replace, saveBlob, say } from "../dom.js";
import { dateTime, euro, isIsoDate, mondayOf, parseEuro } from "../format.js";
import { parseRoster } from "../roster.js";
import { createGoogleCard } from "./google_settings.js";

const MENUS = ["Обяд", "Пържола", "Кюфте", "Кебапче", "Закуска"];
const BLOCKED = "Възстановяването е отказано: ";

// The labels inside the till's refusal of a restore, to list them one per line.
export function restoreBlockers(message) {
  const text = String(message ?? "");
  if (!text.startsWith(BLOCKED)) return [];
  const end = text.indexOf(". ", BLOCKED.length);
  return text
    .slice(BLOCKED.length, end < 0 ? undefined : end)
    .split(", ")
    .map((s) => s.trim())
    .filter(Boolean);
}

// The refusal without its list of reasons: "Възстановяването е отказано. Приключи ...".
export function restoreWithoutBlockers(message) {
  const text = String(message ?? "");
  const end = text.indexOf(". ", BLOCKED.length);
  return `${BLOCKED.slice(0, -2)}.${end < 0 ? "" : text.slice(end + 1)}`;
}

function card(title, ...children) {
  return h("section", { class: "card" }, h("h2", {}, title), ...children);
}

export function createSettingsScreen(app) {
  // The till: operator and name.
  const employee = h("input", { id: "set-employee", autocomplete: "off", maxlength: 120 });
  const tillName = h("input", { id: "set-till", autocomplete: "off", maxlength: 80 });
  const tillSave = h("button", { type: "submit", class: "primary" }, "Запази");
  const tillStatus = h("p", { class: "status", role: "status" });
  const tillForm = h(
    "form",
    { class: "stack" },
    h("label", { class: "field", for: employee.id }, h("span", {}, "Служител"), employee),
    h("label", { class: "field", for: tillName.id }, h("span", {}, "Име на касата"), tillName),
    h("div", { class: "actions" }, tillSave),
    tillStatus,
  );
  tillForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    const data = { employee: employee.value.trim() };
    if (tillName.value.trim() || app.state.config.tillName) data.tillName = tillName.value.trim();
    try {
      await busy(tillSave, "Записва се…", async () => {
        await app.api.post("/api/settings", data);
        await app.refresh();
        say(tillStatus, "Запазено.", "ok");
      });
    } catch (error) {
      say(tillStatus, error.message, "error");
    }
  });

  // Prices, in euros on the screen and cents in the ledger.
  const priceInputs = Object.fromEntries(MENUS.map((m) => [m, h("input", { id: `price-${m}`, inputmode: "decimal", class: "price", autocomplete: "off" })]));
  const priceSave = h("button", { type: "submit", class: "primary" }, "Запази цените");
  const priceStatus = h("p", { class: "status", role: "status" });
  const priceForm = h(
    "form",
    { class: "stack" },
    h("div", { class: "prices" }, MENUS.map((m) => h("label", { class: "field", for: priceInputs[m].id }, h("span", {}, m), priceInputs[m]))),
    h("div", { class: "actions" }, priceSave),
    priceStatus,
  );
  priceForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    const prices = {};
    for (const m of MENUS) {
      const cents = parseEuro(priceInputs[m].value);
      if (cents === null || cents < 0) return say(priceStatus, `Невалидна цена за ${m}.`, "error");
      prices[m] = cents;
    }
    const ok = await ask({
      title: "Нови цени",
      body: h("ul", {}, MENUS.map((m) => h("li", {}, `${m}: ${euro(prices[m])}`))),
      confirm: "Запази цените",
    });
    if (!ok) return;
    try {
      await busy(priceSave, "Записва се…", async () => {
        await app.api.post("/api/settings", { prices });
        await app.refresh();
        await loadPrices();
        say(priceStatus, "Цените са запазени.", "ok");
      });
    } catch (error) {
      say(priceStatus, error.message, "error");
    }
  });

  async function loadPrices() {
    try {
      const state = await app.api.get("/api/state");
      const prices = state?.config?.prices || {};
      for (const m of MENUS) priceInputs[m].value = Number.isFinite(prices[m]) ? euro(prices[m]).replace(" €", "") : "";
    } catch (error) {
      say(priceStatus, error.message, "error");
    }
  }

  // Second grade.
  const second = h("input", { type: "checkbox", id: "set-second" });
  const secondStatus = h("p", { class: "status", role: "status" });
  second.addEventListener("change", async () => {
    const wanted = second.checked;
    second.disabled = true;
    say(secondStatus, "Записва се…", "busy");
    try {
      await app.api.rpc("setSecondGradeEnabled", [wanted], { operationId: newOperationId("second") });
      await app.refresh();
      say(secondStatus, wanted ? "Учениците от втори клас могат да купуват." : "Втори клас не купува.", "ok");
    } catch (error) {
      second.checked = !wanted;
      say(secondStatus, error.message, "error");
    } finally {
      second.disabled = false;
    }
  });

  // Backups.
  const backupInfo = h("p", { id: "backup-info" });
  const backupStatus = h("p", { class: "status", role: "status", id: "backup-status" });
  const createBackup = h("button", { type: "button", class: "primary" }, "Направи архив сега");
  const downloadBackup = h("button", { type: "button", class: "secondary", id: "backup-download" }, "Изтегли архив");
  const drill = h("button", { type: "button", class: "secondary" }, "Пробно възстановяване");
  const restoreFile = filePicker({ id: "restore-file", accept: ".sqlite,.db,application/octet-stream", label: "Избери архив…" });
  const sameTill = h("input", { type: "checkbox", id: "restore-same-till" });
  const restoreButton = h("button", { type: "button", class: "danger", id: "restore-start" }, "Възстанови от файла");
  const blockers = h("ul", { class: "blockers", id: "restore-blockers", hidden: true });

  function showBackup(status) {
    replace(
      backupInfo,
      status?.lastBackup ? ["Последен архив: ", h("b", {}, dateTime(status.lastBackup))] : "Още няма архив.",
      status?.error ? h("span", { class: "status error" }, ` Последният опит не успя: ${status.error}`) : null,
    );
  }
  async function loadBackup() {
    try {
      showBackup(await app.api.get("/api/backup-status"));
    } catch (error) {
      say(backupStatus, error.message, "error");
    }
  }
  createBackup.addEventListener("click", async () => {
    try {
      await busy(createBackup, "Архивира се…", async () => {
        showBackup(await app.api.post("/api/backup-create", {}, { timeout: 120000 }));
        say(backupStatus, "Архивът е направен.", "ok");
      });
    } catch (error) {
      say(backupStatus, error.message, "error");
    }
  });
  downloadBackup.addEventListener("click", async () => {
    try {
      await busy(downloadBackup, "Подготвя се…", async () => {
        const blob = await app.api.download("/api/backup", { timeout: 120000 });
        saveBlob(blob, `tixel-arhiv-${fileStamp()}.sqlite`);
        say(backupStatus, "Архивът е изтеглен.", "ok");
        loadBackup();
      });
    } catch (error) {
      say(backupStatus, error.message, "error");
    }
  });
  drill.addEventListener("click", async () => {
    try {
      await busy(drill, "Проверява се…", async () => {
        const result = await app.api.post("/api/restore-drill", {}, { timeout: 300000 });
        const tables = Object.values(result?.tables || {});
        const rows = tables.reduce((acc, t) => acc + (Number(t.rows) || 0), 0);
        say(backupStatus, `Пробното възстановяване е успешно: ${tables.length} таблици, ${rows} реда съвпадат с архива.`, "ok");
      });
    } catch (error) {
      say(backupStatus, error.message, "error");
    }
  });
  restoreButton.addEventListener("click", async () => {
    blockers.hidden = true;
    const file = restoreFile.file();
    if (!file) return say(backupStatus, "Изберете файл с архив.", "error");
    const ok = await ask({
      title: "Възстановяване от архив",
      body: [
        h("p", {}, "Всички данни на касата ще бъдат заменени с тези от ", h("b", {}, file.name), "."),
        h("p", {}, "Преди това касата прави архив на сегашното състояние."),
      ],
      confirm: "Възстанови",
      danger: true,
      focus: "cancel",
    });
    if (!ok) return;
    try {
      await busy(restoreButton, "Възстановява се…", async () => {
        say(backupStatus, "Възстановява се…", "busy");
        const url = await readFile(file, "base64");
        const data = String(url).slice(String(url).indexOf(",") + 1);
        await app.api.post("/api/restore", { data, sameTillRecovery: sameTill.checked }, { timeout: 300000 });
        say(backupStatus, "Данните са възстановени от архива.", "ok");
        await app.refresh();
        loadBackup();
      });
    } catch (error) {
      const labels = restoreBlockers(error.message);
      // The reasons are listed below once; the line above keeps the rest of the sentence.
      say(backupStatus, labels.length ? restoreWithoutBlockers(error.message) : error.message, "error");
      if (labels.length) {
        replace(blockers, h("li", { class: "head" }, "Първо приключете:"), labels.map((l) => h("li", {}, l)));
        blockers.hidden = false;
      }
      (labels.length ? blockers : backupStatus).scrollIntoView({ block: "nearest" });
    }
  });

  // Export and imports.
  const exportButton = h("button", { type: "button", class: "secondary" }, "Изтегли износ (JSON)");
  const ioStatus = h("p", { class: "status", role: "status", id: "io-status" });
  exportButton.addEventListener("click", async () => {
    try {
      await busy(exportButton, "Подготвя се…", async () => {
        const data = await app.api.get("/api/export", { timeout: 120000 });
        saveBlob(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }), `tixel-iznos-${fileStamp()}.json`);
        say(ioStatus, "Износът е изтеглен.", "ok");
      });
    } catch (error) {
      say(ioStatus, error.message, "error");
    }
  });

  const rosterFile = filePicker({ id: "roster-file", accept: ".json,.csv,.txt,text/csv,application/json" });
  const rosterButton = h("button", { type: "button", class: "secondary" }, "Внеси учениците");
  rosterButton.addEventListener("click", async () => {
    const file = rosterFile.file();
    if (!file) return say(ioStatus, "Изберете файл със списък на учениците.", "error");
    let students;
    try {
      students = parseRoster(await readFile(file, "text"));
    } catch (error) {
      return say(ioStatus, error.message, "error");
    }
    if (!(await ask({ title: "Внасяне на ученици", body: h("p", {}, `Във файла има ${students.length} ученици. Съществуващите остават.`), confirm: "Внеси" }))) return;
    try {
      await busy(rosterButton, "Внася се…", async () => {
        await app.api.post("/api/students", { students });
        await app.refresh();
        say(ioStatus, `Внесени са ${students.length} ученици.`, "ok");
      });
    } catch (error) {
      say(ioStatus, error.message, "error");
    }
  });

  const csvFile = filePicker({ id: "csv-file", accept: ".csv,text/csv" });
  const csvWeek = dateField({ id: "csv-week", label: "Седмица" });
  const csvButton = h("button", { type: "button", class: "secondary" }, "Внеси покупките");
  csvButton.addEventListener("click", async () => {
    const file = csvFile.file();
    if (!file) return say(ioStatus, "Изберете CSV файл с покупки.", "error");
    if (!isIsoDate(csvWeek.value())) return say(ioStatus, "Изберете седмицата на покупките.", "error");
    const week = mondayOf(csvWeek.value());
    try {
      await busy(csvButton, "Внася се…", async () => {
        const text = await readFile(file, "text");
        const result = await app.api.post("/api/csv", { text, week }, { timeout: 120000 });
        await app.refresh();
        say(ioStatus, `Добавени покупки: ${result?.count ?? 0}.`, "ok");
      });
    } catch (error) {
      say(ioStatus, error.message, "error");
    }
  });

  const google = createGoogleCard(app);

  const el = h(
    "section",
    { class: "screen settings-screen", id: "screen-settings" },
    h(
      "div",
      { class: "settings-grid" },
      card("Каса", tillForm),
      card("Цени на купоните", h("p", { class: "meta" }, "В евро, например 3,60."), priceForm),
      card(
        "Втори клас",
        h("label", { class: "toggle wide" }, second, h("span", {}, "Учениците от втори клас могат да купуват")),
        secondStatus,
      ),
      card(
        "Архиви",
        backupInfo,
        h("div", { class: "actions" }, createBackup, downloadBackup, drill),
        h("h3", {}, "Възстановяване"),
        h("div", { class: "field" }, h("span", {}, "Файл с архив"), restoreFile.root),
        h("label", { class: "toggle wide" }, sameTill, h("span", {}, "Архивът е от тази каса (възстановяване след преинсталиране)")),
        h("div", { class: "actions" }, restoreButton),
        backupStatus,
        blockers,
      ),
      card(
        "Износ и внос",
        h("div", { class: "actions" }, exportButton),
        h("h3", {}, "Списък на учениците"),
        h("p", { class: "meta" }, "JSON или таблица с колони Име и Клас (напр. 2Б)."),
        h("div", { class: "inline" }, rosterFile.root, rosterButton),
        h("h3", {}, "Потвърдени покупки от Google (CSV)"),
        h("div", { class: "inline" }, csvFile.root, h("label", { class: "field", for: csvWeek.input.id }, h("span", {}, "Седмица"), csvWeek.input), csvButton),
        ioStatus,
      ),
      google.el,
    ),
  );

  function render() {
    if (document.activeElement !== employee) employee.value = app.state.config.operatorName ?? "";
    if (document.activeElement !== tillName) tillName.value = app.state.config.tillName ?? "";
    second.checked = app.state.config.secondGradeEnabled === true;
  }
  app.on(() => {
    if (!el.hidden) render();
  });

  return {
    id: "settings",
    title: "Настройки",
    el,
    show() {
      render();
      loadPrices();
      loadBackup();
      google.show();
      if (!csvWeek.value() && app.week()) csvWeek.set(app.week());
    },
  };
}
