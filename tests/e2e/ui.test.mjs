// The page's pure modules, straight from ui/ (no browser): texts, the sale form, the
// client's repetition after a lost reply, the file readers, and how a held change is settled.
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { test } from "node:test";

if (!globalThis.crypto) globalThis.crypto = webcrypto; // node 18
process.env.TZ = "Europe/Sofia"; // local times below are the canteen's

const { euro, parseEuro, addDays, mondayOf, weekRange, stripMarker, parseDate } = await import("../../ui/format.js");
const { saleForm, totalCents, matchStudents, daysFromSale } = await import("../../ui/sale_form.js");
const { createApi, newOperationId, newSaleId, ApiError, LOST_MESSAGE } = await import("../../ui/api.js");
const { parseRoster } = await import("../../ui/roster.js");
const { restoreBlockers } = await import("../../ui/screens/settings.js");
const { statusParts, retryLeft, refreshResult } = await import("../../ui/google.js");
const { exchangeSnapshot, importedText } = await import("../../ui/screens/google_settings.js");

test("money and dates as the page shows them", () => {
  for (const [cents, text] of [[1480, "14,80 €"], [5, "0,05 €"], [-360, "-3,60 €"], [0, "0,00 €"], [100000, "1000,00 €"]])
    assert.equal(euro(cents), text);
  for (const [text, cents] of [["14,80 €", 1480], ["3.6", 360], ["2", 200], ["-3,60 €", -360], ["abc", null], ["1,234", null]])
    assert.equal(parseEuro(text), cents, text);
  assert.equal(addDays("2026-12-28", 7), "2027-01-04");
  assert.equal(mondayOf("2026-03-29"), "2026-03-23"); // a Sunday, across the clock change
  assert.equal(weekRange("2026-12-28"), "28.12 – 01.01.2027");
  assert.equal(stripMarker("[SALE_ACTION_REQUIRED] Въведете правилен клас"), "Въведете правилен клас");
  for (const [text, iso] of [["21.12.2026", "2026-12-21"], ["1.2.2027", "2027-02-01"], [" 05.01.27 ", "2027-01-05"], ["2026-12-21", "2026-12-21"], ["31.02.2026", ""], ["12/21/2026", ""], ["", ""]])
    assert.equal(parseDate(text), iso, text);
});

test("the sale form sends the ticks on the screen in the till's shape", () => {
  const config = { weekStart: "2026-12-14", lunchPrice: 3.6, snackPrice: 2.0, specialPrice: 4.5 };
  const days = [
    { lunch: "Обяд", snack: true },
    { lunch: "Кюфте", snack: true },
    { lunch: "Пържола", snack: true },
    { lunch: "Кебапче", snack: true },
    { lunch: "Обяд", snack: true },
  ];
  const form = saleForm({ saleId: "id-1", config, name: "  Рая ", classLetter: "г ", days, operatorName: "Мария" });
  assert.deepEqual(form.prices, { lunchPrice: 3.6, snackPrice: 2.0, specialPrice: 4.5 });
  assert.deepEqual(form.days.map((d) => [d.special, d.lunch, d.snack]), [["", true, true], ["КФ", false, true], ["П", false, true], ["КБ", false, true], ["", true, true]]);
  assert.equal(form.weekLunch, true);
  assert.equal(form.weekSnack, true);
  assert.equal(form.name, "Рая");
  assert.equal(form.operation, undefined);
  assert.equal(totalCents(days, config), 2 * 360 + 3 * 450 + 5 * 200);

  days[4] = { lunch: "", snack: false };
  const change = saleForm({ saleId: "id-2", config, name: "Рая", classLetter: "Г", days, change: { saleId: "s-1", revision: 3 }, duplicateConfirmation: "sig" });
  assert.equal(change.weekLunch, false);
  assert.equal(change.weekSnack, false);
  assert.deepEqual([change.operation, change.targetSaleId, change.expectedRevision, change.duplicateConfirmation], ["update", "s-1", "3", "sig"]);

  const listed = { days: [{ lunch: "Кебапче", snack: false }, { lunch: "", snack: true }, { lunch: "Обяд", snack: true }, { lunch: "", snack: false }, { lunch: "Непознат", snack: false }] };
  assert.deepEqual(daysFromSale(listed).map((d) => [d.lunch, d.snack]), [["Кебапче", false], ["", true], ["Обяд", true], ["", false], ["", false]]);
});

test("suggestions: typed words begin words of the name, whole words first, second grade when allowed", () => {
  const students = [
    { name: "Виктория Георгиева", classLetter: "Б" },
    { name: "Георги Димитров", classLetter: "А" },
    { name: "Александър Петров", classLetter: "А" },
    { name: "Стефан Йорданов", classLetter: "2А" },
  ];
  const names = (q, o) => matchStudents(students, q, o).map((s) => s.name);
  assert.deepEqual(names("георги"), ["Георги Димитров", "Виктория Георгиева"]);
  assert.deepEqual(names("  петров   АЛ"), ["Александър Петров"]);
  assert.deepEqual(names("йор"), ["Стефан Йорданов"]);
  assert.deepEqual(names("йор", { secondGrade: false }), []);
  assert.deepEqual(names(""), []);
});

test("the client repeats a lost request byte for byte and stops at a refusal", async () => {
  const bodies = [];
  const replies = [null, null, { status: 200, body: '{"ok": true, "result": {"total": "3,60 €"}, "warning": "Архивът не успя."}' }];
  const warnings = [];
  const api = createApi({
    token: "t",
    sleep: async () => {},
    onWarning: (w) => warnings.push(w),
    operator: () => "Мария",
    fetch: async (path, init) => {
      bodies.push([path, init.headers["X-Tixel-Token"], init.body]);
      const reply = replies.shift();
      if (!reply) throw new TypeError("Failed to fetch");
      return { status: reply.status, text: async () => reply.body };
    },
  });
  const result = await api.rpc("saveSale", [{ saleId: "x" }]);
  assert.deepEqual(result, { total: "3,60 €" });
  assert.deepEqual(warnings, ["Архивът не успя."]);
  assert.equal(bodies.length, 3);
  assert.ok(bodies.every((b) => b[0] === "/api/rpc" && b[1] === "t" && b[2] === bodies[0][2]));
  assert.deepEqual(JSON.parse(bodies[0][2]), { method: "saveSale", args: [{ saleId: "x" }], operatorName: "Мария", operationId: "" });

  let calls = 0;
  const refusing = createApi({
    token: "t",
    sleep: async () => {},
    fetch: async () => {
      calls += 1;
      return { status: 400, text: async () => '{"error": "[SALE_ACTION_REQUIRED] Седмицата е приключена"}' };
    },
  });
  await assert.rejects(refusing.rpc("saveSale", [{}]), (e) => e instanceof ApiError && e.message === "Седмицата е приключена" && e.marker === "SALE_ACTION_REQUIRED" && !e.lost);
  assert.equal(calls, 1);

  let tries = 0;
  const silent = createApi({ sleep: async () => {}, fetch: async () => { tries += 1; throw new TypeError("network"); } });
  await assert.rejects(silent.post("/api/settings", {}), (e) => e.lost && e.message === LOST_MESSAGE);
  assert.equal(tries, 4);
});

test("operation identifiers fit the till's pattern", () => {
  for (const id of [newOperationId("week"), newOperationId("!!"), newOperationId(), newSaleId()]) assert.match(id, /^[A-Za-z0-9_-]{10,120}$/);
  assert.notEqual(newSaleId(), newSaleId());
});

test("roster files and the restore refusal are read for the screen", () => {
  assert.deepEqual(parseRoster('[{"name": "Рая", "grade": 1, "letter": "Г"}]'), [{ name: "Рая", grade: 1, letter: "Г" }]);
  assert.deepEqual(parseRoster("\uFEFFИме;Клас\nРая Илиева;г\n\"Борис; Костов\";2Б\n"), [
    { name: "Рая Илиева", grade: 1, letter: "Г" },
    { name: "Борис; Костов", grade: 2, letter: "Б" },
  ]);
  assert.throws(() => parseRoster("Ученик;Група\nx;1"), /Име и Клас/);
  assert.deepEqual(
    restoreBlockers("Възстановяването е отказано: прехвърляния, връщания. Приключи операциите и синхронизацията преди възстановяване. Данните са запазени."),
    ["прехвърляния", "връщания"],
  );
  assert.deepEqual(restoreBlockers("Повреден архив"), []);
});

test("the Google line: nothing while off, else the copy's local time, syncing, the error, the pause", () => {
  const on = { enabled: true, lastSuccess: "2026-12-14T08:35:12Z", error: "", syncing: false, pollingPaused: false, retryInSeconds: 0 };
  const cases = [
    [{ ...on, enabled: false, error: "Грешка" }, []],
    [on, [["", "Последно копие: 14.12.2026 10:35"]]],
    [{ ...on, lastSuccess: "", syncing: true }, [["busy", "Обновява се…"], ["", "Още няма копие от Google"]]],
    [
      { ...on, error: "Получено е по-старо Google копие. Запазените данни остават.", pollingPaused: true },
      [["", "Последно копие: 14.12.2026 10:35"], ["error", "Получено е по-старо Google копие. Запазените данни остават."], ["paused", "Автоматичното обновяване спря — няма работа на касата"]],
    ],
  ];
  for (const [status, parts] of cases) assert.deepEqual(statusParts(status).map((p) => [p.kind, p.text]), parts, JSON.stringify(status));

  // The back-off counts down from the read and never below zero.
  assert.equal(retryLeft({ retryInSeconds: 8 }, 1000, 1000), 8);
  assert.equal(retryLeft({ retryInSeconds: 8 }, 1000, 3500), 6);
  assert.equal(retryLeft({ retryInSeconds: 8 }, 1000, 99000), 0);
  assert.equal(refreshResult({ enabled: true, retryInSeconds: 60 }, 60).text, "Последният опит не успя. Нов опит след 60 сек.");
  assert.equal(refreshResult({ enabled: false }, 0).kind, "warn");
  assert.equal(refreshResult({ enabled: true, retryInSeconds: 0 }, 0).kind, "ok");
});

test("the Google card's texts and the exchange file", () => {
  assert.deepEqual(exchangeSnapshot('\uFEFF{"format": "tixel-reserve-v3", "protocol": 3}'), { format: "tixel-reserve-v3", protocol: 3 });
  assert.throws(() => exchangeSnapshot("{no"), /не е JSON/);
  assert.equal(
    importedText({ lastSuccess: "2026-12-14T08:35:12Z", sales: [{}, {}], requests: [{}] }),
    "Копието от 14.12.2026 10:35 е прието: 2 покупки, 1 заявление.",
  );
});

test("a held change of a sale: which way it goes and how staff settle it, as the till decides", async () => {
  const { changesThroughGoogle, changeHeld, settlement } = await import("../../ui/delivery.js");
  const f = (state) => ({ id: "followup-1", state, error: "" });
  const c = (state, id = "followup-1") => ({ id, state, error: "" });
  const cases = [
    // sale members, through Google, held, settle route and id
    [{ readOnly: false, transferState: null }, false, false, null],
    [{ readOnly: false, transferState: "pending" }, true, false, null],
    [{ readOnly: true, transferState: "synced" }, true, false, null],
    [{ transferState: "pending", followup: f("waiting") }, true, true, ["/api/sale-followup-dismiss", "followup-1"]],
    [{ transferState: "synced", followup: f("conflict") }, true, true, ["/api/sale-followup-dismiss", "followup-1"]],
    // Bound and sent: Google's answer decides; a refusal is dismissed as the change.
    [{ readOnly: true, followup: f("dispatched"), googleChange: c("pending") }, true, true, null],
    [{ readOnly: true, followup: f("conflict"), googleChange: c("conflict") }, true, true, ["/api/google-sale-dismiss", "followup-1"]],
    [{ readOnly: true, googleChange: c("applied", "gchange-1") }, true, true, null],
    [{ readOnly: true, googleChange: c("conflict", "gchange-1") }, true, true, ["/api/google-sale-dismiss", "gchange-1"]],
  ];
  for (const [sale, through, held, settle] of cases) {
    const how = settlement(sale);
    assert.deepEqual([changesThroughGoogle(sale), changeHeld(sale), how && [how.route, how.body.id]], [through, held, settle], JSON.stringify(sale));
  }
});
