/*
 * Drives saveSale, changeSale and undoLastSale through a real Bridge over a temporary store, so
 * receipts and rollback are tested together with the sale rules. The fixture sets a week and four
 * pupils; form, with_lunch and change build requests that a test then alters in one or two places.
 * Refusals are checked by comparing a text picture of the store before and after the call, and
 * accepted calls by their reply and the stored record.
 */
#include "bridge/sale_rpc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "bridge/bridge.hpp"
#include "bridge/week_views.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;

// A Monday, used both as the active week in the settings and as weekStart in the forms. The two
// must agree, or every new sale is refused for a changed week.
const char* const kWeek = "2026-12-14";
const char* const kChanged = "[SALE_ACTION_REQUIRED] Поръчката е променена или отменена. Обновете продажбите.";

struct RpcLedger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-sale-rpc-" + crypto::uuid4());
    // Declared before bridge, which is constructed from it; swapping the two would hand the bridge
    // a store that does not exist yet.
    Store store{dir / "tixel.sqlite"};
    Bridge bridge{store, shell::rpc_catalogue()};

    RpcLedger() {
        Bridge::initialize(store);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}, {"second", true}});
        pupil("p-ivan", "Иван Георгиев Петров", 2, "Б");
        pupil("p-ana", "Ана Колева", 1, "А");
        // These two share first name, last name and class, so "петър колев" fits both and gives
        // the ambiguous case in SaveRefusals.
        pupil("p-petar1", "Петър Иванов Колев", 1, "В");
        pupil("p-petar2", "Петър Стоянов Колев", 1, "В");
    }
    ~RpcLedger() { fs::remove_all(dir); }

    void pupil(const std::string& id, const std::string& name, int grade, const std::string& letter) {
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id, name, grade, letter);
    }
    std::int64_t count(const std::string& sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return q.integer(0);
    }
    // Wraps the form in the argument list the bridge expects and leaves the last two arguments
    // blank. The undo test calls the bridge directly because it fills them in.
    Json call(const char* method, const Json& form) { return bridge.call(method, Json::array({form}), "", ""); }
    Json body(const std::string& id) { return sales::find(store, id); }
    // Everything a refused call must leave as it was.
    std::string state() {
        std::string out;
        for (const char* table : {"sales", "students", "events", "ad_hoc", "rpc_operations"})
            out += std::to_string(count(std::string("SELECT count(*) FROM ") + table)) + "/";
        auto q = store.db.prepare("SELECT group_concat(body, '|') FROM (SELECT body FROM sales ORDER BY rowid)");
        q.step();
        // group_concat over no rows gives NULL, which must not be read as text.
        return out + (q.is_null(0) ? "" : q.text(0)) + json::storage(store.config());
    }
};

// A new-sale form for the pupil with nothing ticked.
Json form(const std::string& name = "иван петров", const std::string& letter = "2Б") {
    Json days = Json::array();
    for (int i = 0; i < 5; ++i) days.push_back({{"special", ""}, {"lunch", false}, {"snack", false}});
    return Json{{"saleId", crypto::uuid4()},
                {"weekStart", kWeek},
                {"prices", {{"lunchPrice", 3.6}, {"snackPrice", 2}, {"specialPrice", 4.5}}},
                {"name", name},
                {"classLetter", letter},
                {"days", days},
                {"weekLunch", false},
                {"weekSnack", false},
                {"duplicateConfirmation", ""},
                {"operatorName", "Мария"}};
}

// Takes the form by value, so the caller's copy stays unticked. Day 0 is Monday, 14 December.
Json with_lunch(Json f, std::initializer_list<int> days) {
    for (int i : days) f["days"][i]["lunch"] = true;
    return f;
}

// The form keeps a saleId of its own; the sale to change is named by targetSaleId. revision is
// Json so that a test can pass a number, text, null or a fraction.
Json change(const Json& target, const Json& revision, const char* operation = "update") {
    Json f = form();
    f["operation"] = operation;
    f["targetSaleId"] = target;
    f["expectedRevision"] = revision;
    return f;
}

TEST(SaleRpc, SaveRefusals) {
    RpcLedger l;
    const Json first = l.call("saveSale", with_lunch(form(), {0}));
    const std::string sale = first["targetSaleId"].get<std::string>();
    // Inserted directly, since a read-only Google copy is not something the sale form creates. Its
    // revision 4 matches the requests below, so they are refused for being read-only and not for a
    // stale revision.
    l.store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES ('ro', 'p-ana', ?, ?, 4)", kWeek,
                   json::storage(Json{{"id", "ro"}, {"status", "active"}, {"revision", 4}, {"readOnly", true}}));
    // Retired before any sale carries this id, so the refusal comes from the retirement itself.
    const std::string retired = crypto::uuid4();
    reserve::retire_monthly(l.store, Json{{"saleId", retired}, {"operatorName", "Мария"}});

    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* label;
        Json form;
        const char* error;
    };
    // Works on a copy, so one row's edit does not leak into the next.
    const auto edited = [](Json f, const Edit& edit) {
        edit(f);
        return f;
    };
    // Ticks Tuesday, while the sale saved above holds Monday. With the same day, a row that got
    // past its check would meet the duplicate question instead of showing its own fault.
    const Json lunch = with_lunch(form(), {1});
    // Most rows break one rule of an otherwise valid form. The numeric target 5 and the unknown
    // "nope" give the same answer as a stale revision, so the page needs a single reaction to all
    // three.
    const std::vector<Case> cases = {
        {"retired for repair", edited(lunch, [&](Json& f) { f["saleId"] = retired; }),
         "[MONTHLY_ACTION_REQUIRED] Тази заявка е оттеглена за поправка. Използвай новия запис."},
        {"unknown operation", edited(lunch, [](Json& f) { f["operation"] = "delete"; }),
         "[SALE_ACTION_REQUIRED] Невалидна операция"},
        {"empty operation", edited(lunch, [](Json& f) { f["operation"] = ""; }),
         "[SALE_ACTION_REQUIRED] Невалидна операция"},
        {"Google copy", change("ro", 4), "Google копието е само за преглед и връщане."},
        {"Google copy cancelled", change("ro", "4", "cancel"), "Google копието е само за преглед и връщане."},
        {"unknown sale", change("nope", 1), kChanged},
        {"target not text", change(5, 1), kChanged},
        {"stale revision", change(sale, "2"), kChanged},
        {"revision missing", change(sale, nullptr), kChanged},
        {"revision as fraction", change(sale, 1.0), kChanged},
        {"stale cancel", change(sale, 2, "cancel"), kChanged},
        {"other week", edited(lunch, [](Json& f) { f["weekStart"] = "2026-12-21"; }),
         "[SALE_ACTION_REQUIRED] Седмицата е променена. Прегледайте датите."},
        {"no week", edited(lunch, [](Json& f) { f.erase("weekStart"); }),
         "[SALE_ACTION_REQUIRED] Седмицата е променена. Прегледайте датите."},
        {"old lunch price", edited(lunch, [](Json& f) { f["prices"]["lunchPrice"] = 4.0; }),
         "[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението."},
        {"price as text", edited(lunch, [](Json& f) { f["prices"]["specialPrice"] = "4.5"; }),
         "[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението."},
        {"price as boolean", edited(lunch, [](Json& f) { f["prices"]["snackPrice"] = true; }),
         "[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението."},
        {"no prices", edited(lunch, [](Json& f) { f.erase("prices"); }),
         "[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението."},
        // The pupil created for the form is rolled back with the refusal.
        {"third grade", edited(lunch, [](Json& f) { f["name"] = "Нов Ученик"; f["classLetter"] = "3А"; }),
         "[SALE_ACTION_REQUIRED] Невалиден клас за продажба"},
        {"grade 13", edited(lunch, [](Json& f) { f["classLetter"] = "13А"; }), "Въведете правилен клас"},
        {"formula name", edited(lunch, [](Json& f) { f["name"] = "=1+1"; }), "Невалидно име"},
        {"name not text", edited(lunch, [](Json& f) { f["name"] = Json::array({"x"}); }), "Невалидно име"},
        {"ambiguous", edited(lunch, [](Json& f) { f["name"] = "петър колев"; f["classLetter"] = "В"; }),
         "Името е нееднозначно. Изберете пълното име на ученика."},
        {"four days", edited(lunch, [](Json& f) { f["days"].erase(4); }), "[SALE_ACTION_REQUIRED] Невалидни дни"},
        {"days not a list", edited(lunch, [](Json& f) { f["days"] = Json::object(); }),
         "[SALE_ACTION_REQUIRED] Невалидни дни"},
        {"unknown special", edited(lunch, [](Json& f) { f["days"][2]["special"] = "Х"; }),
         "[SALE_ACTION_REQUIRED] Невалидно меню"},
        {"special not text", edited(lunch, [](Json& f) { f["days"][2]["special"] = 1; }),
         "[SALE_ACTION_REQUIRED] Невалидно меню"},
        {"lunch as text", edited(lunch, [](Json& f) { f["days"][2]["lunch"] = "да"; }),
         "[SALE_ACTION_REQUIRED] Невалидно меню"},
        {"snack missing", edited(lunch, [](Json& f) { f["days"][3].erase("snack"); }),
         "[SALE_ACTION_REQUIRED] Невалидно меню"},
        {"day not an object", edited(lunch, [](Json& f) { f["days"][0] = true; }),
         "[SALE_ACTION_REQUIRED] Невалидно меню"},
        {"nothing ticked", edited(form(), [](Json& f) { f["name"] = "Нов Ученик"; }), "Изберете поне един купон"},
    };
    for (const Case& c : cases) {
        const std::string before = l.state();
        // Chosen by the presence of the key, not its value, so the empty operation also goes
        // through changeSale.
        const char* method = c.form.contains("operation") ? "changeSale" : "saveSale";
        try {
            l.call(method, c.form);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const RuleError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.label;
        }
        // The picture is taken again for each row, so a trace left by one refused call is reported
        // under that row's label.
        EXPECT_EQ(l.state(), before) << c.label;
    }
}

TEST(SaleRpc, NewSaleResult) {
    RpcLedger l;
    // Extra spaces and a lower-case class letter must still find the pupil, while the reply and
    // displayName keep the name exactly as typed. Three lunches and two snacks make 3 × 360 + 2 ×
    // 200 = 1480 cents.
    Json f = with_lunch(form("  иван   петров ", "2б"), {0, 1, 2});
    f["days"][3]["snack"] = true;
    f["days"][4]["snack"] = true;
    const Json result = l.call("saveSale", f);
    const std::string id = f["saleId"].get<std::string>();
    const Json record = l.body(id);
    ASSERT_TRUE(record.is_object());
    const Json expected = {{"originTill", sale_view::project(l.store, record)},
                           {"ok", true},
                           {"duplicateWarning", false},
                           {"saleId", id},
                           {"targetSaleId", id},
                           {"name", "  иван   петров "},
                           {"total", "14,80 €"},
                           {"employee", "Мария"},
                           {"revision", "1"},
                           {"row", 1}};
    // Compared as stored text, so the order of the keys counts as well as their values.
    EXPECT_EQ(json::storage(result), json::storage(expected));
    EXPECT_EQ(result["originTill"]["kind"], "desktop");
    EXPECT_EQ(record["student"], "p-ivan");
    EXPECT_EQ(record["displayName"], "  иван   петров ");
    EXPECT_EQ(record["total"], 1480);
    EXPECT_FALSE(record.contains("duplicateApprovedSaleIds"));
    EXPECT_EQ(l.count("SELECT count(*) FROM rpc_operations"), 1);
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'duplicate-approved'"), 0);
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 0);
    EXPECT_EQ(reserve::transfer_state(l.store, id), std::nullopt);  // automatic sending is off

    // A typed new pupil is created; with automatic sending the sale is queued at once.
    l.store.settings(Json{{"autoGoogleSales", true}});
    // No pupil has this name, so the sale adds one, and ad_hoc goes from 0 to 1.
    Json other = with_lunch(form("Нова Ученичка", "а"), {4});
    const Json second = l.call("saveSale", other);
    EXPECT_EQ(second["row"], 2);
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 1);
    EXPECT_EQ(reserve::transfer_state(l.store, other["saleId"].get<std::string>()), "pending");
}

// Both week ticks are on and no day is ticked, so each lunch and snack comes from the week.
// Tuesday's special code replaces its lunch but keeps the snack, and the null special on Thursday
// means the same as an empty one. weekSnack is the number 1 to show that a truthy value is enough.
TEST(SaleRpc, WeekTicksAndSpecialLunch) {
    RpcLedger l;
    Json f = form();
    f["weekLunch"] = true;
    f["weekSnack"] = 1;
    f["days"][1]["special"] = "КФ";
    f["days"][3]["special"] = nullptr;
    const Json result = l.call("saveSale", f);
    const Json record = l.body(f["saleId"].get<std::string>());
    Json expected = Json::array();
    for (const char* lunch : {"Обяд", "Кюфте", "Обяд", "Обяд", "Обяд"})
        expected.push_back({{"lunch", lunch}, {"snack", true}});
    EXPECT_EQ(record["days"], expected);
    EXPECT_EQ(result["total"], "28,90 €");  // 4 × 3,60 + 4,50 + 5 × 2,00
}

TEST(SaleRpc, DuplicateConfirmationRoundTrip) {
    RpcLedger l;
    // The held sale has Monday lunch and Tuesday snack. The second form asks for a Monday special,
    // a Tuesday snack and a Wednesday lunch, so the first two clash and Wednesday does not.
    Json held = with_lunch(form(), {0});
    held["days"][1]["snack"] = true;
    const std::string first = l.call("saveSale", held)["targetSaleId"].get<std::string>();

    Json f = with_lunch(form("Иван Георгиев Петров"), {2});
    f["days"][0]["special"] = "П";
    f["days"][1]["snack"] = true;
    const std::string id = f["saleId"].get<std::string>();
    // Monday is listed as type Обяд although the new form asks for a special: the match describes
    // the lunch of the held sale.
    const Json matches = Json::array({{{"saleId", first}, {"revision", "1"}, {"date", "2026-12-14"}, {"type", "Обяд"}},
                                      {{"saleId", first}, {"revision", "1"}, {"date", "2026-12-15"}, {"type", "Закуска"}}});
    // Recomputed here from the sorted text of the matches, so the test fixes how the signature is
    // made and not just that one is present.
    const std::string signature = crypto::sha256_hex(json::sorted(matches));
    const Json ask = {{"requiresConfirmation", true}, {"saleId", id}, {"matches", matches}, {"signature", signature}};

    EXPECT_EQ(json::storage(l.call("saveSale", f)), json::storage(ask));
    // A wrong confirmation is treated like none: the same question comes back.
    f["duplicateConfirmation"] = "0000";
    EXPECT_EQ(json::storage(l.call("saveSale", f)), json::storage(ask));
    EXPECT_TRUE(l.body(id).is_null());
    // The single receipt belongs to the first sale. Being asked leaves none, which lets the same
    // saleId be sent again with the confirmation.
    EXPECT_EQ(l.count("SELECT count(*) FROM rpc_operations"), 1);

    f["duplicateConfirmation"] = signature;
    const Json saved = l.call("saveSale", f);
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(saved["duplicateWarning"], true);
    EXPECT_EQ(saved["row"], 2);
    const Json record = l.body(id);
    // Two matches name the same sale, and its id is kept once.
    EXPECT_EQ(record["duplicateApprovedSaleIds"], Json::array({first}));
    EXPECT_EQ(record["displayName"], "Иван Георгиев Петров");
    // The second write of the body, which adds the approved ids, does not raise the revision.
    EXPECT_EQ(record["revision"], 1);
    auto q = l.store.db.prepare("SELECT target, before, after FROM events WHERE kind = 'duplicate-approved'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), id);
    EXPECT_EQ(q.text(1), "null");
    EXPECT_EQ(q.text(2), json::storage(matches));
    EXPECT_FALSE(q.step());
    EXPECT_EQ(l.count("SELECT count(*) FROM rpc_operations"), 2);
}

TEST(SaleRpc, ChangeAndCancelThroughChangeSale) {
    RpcLedger l;
    const std::string id = l.call("saveSale", with_lunch(form(), {0}))["targetSaleId"].get<std::string>();

    // New prices: a change through the page is always repriced.
    Json prices = default_settings()["prices"];
    prices["Обяд"] = 400;
    l.store.settings(Json{{"prices", prices}});
    // The revision goes as text here and as a number in the cancellation below; both name the
    // stored one.
    Json f = with_lunch(change(id, "1"), {0, 1});
    f["name"] = "Иван Петров";
    // The form has to show the new price of 400 cents as 4 euros, or the price check refuses it.
    // Two lunches then come to 800 cents.
    f["prices"]["lunchPrice"] = 4;
    const Json changed = l.call("changeSale", f);
    EXPECT_EQ(changed["ok"], true);
    EXPECT_EQ(changed["duplicateWarning"], false);  // the sale itself is no duplicate
    EXPECT_EQ(changed["saleId"], f["saleId"]);
    EXPECT_EQ(changed["targetSaleId"], id);
    EXPECT_EQ(changed["revision"], "2");
    EXPECT_EQ(changed["total"], "8,00 €");
    const Json record = l.body(id);
    EXPECT_EQ(record["revision"], 2);
    EXPECT_EQ(record["displayName"], "Иван Петров");
    EXPECT_EQ(record["prices"]["Обяд"], 400);

    // This form still carries the old lunch price of 3.6. It is accepted because a cancellation
    // returns before prices are compared.
    const Json cancel = change(id, 2, "cancel");
    const Json cancelled = l.call("changeSale", cancel);
    // The name is the displayName saved by the change and the total is the one before cancelling,
    // while the revision has already moved to 3.
    EXPECT_EQ(json::storage(cancelled), json::storage(Json{{"ok", true},
                                                            {"saleId", cancel["saleId"]},
                                                            {"targetSaleId", id},
                                                            {"name", "Иван Петров"},
                                                            {"total", "8,00 €"},
                                                            {"employee", "Мария"},
                                                            {"revision", "3"}}));
    EXPECT_EQ(l.body(id)["status"], "cancelled");
}

TEST(SaleRpc, UndoLastSaleTakesTheNewestRow) {
    RpcLedger l;
    const std::string older = l.call("saveSale", with_lunch(form(), {0}))["targetSaleId"].get<std::string>();
    const std::string newer =
        l.call("saveSale", with_lunch(form("ана колева", "А"), {1}))["targetSaleId"].get<std::string>();
    // Changing the first sale after the second was saved makes it the last entry that can be
    // undone, so the first undo must take older and not newer.
    l.call("changeSale", with_lunch(change(older, 1), {0, 2}));
    // A Google copy of this week is never undone here.
    l.store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES ('ro', 'p-ana', ?, ?, 1)", kWeek,
                   json::storage(Json{{"id", "ro"}, {"week", kWeek}, {"status", "active"}, {"revision", 1},
                                      {"readOnly", true}, {"total", 360}}));

    // Captured before the undo, because the reply must repeat the entry as it stood then. That is
    // why revision "2" is expected, although cancelling moves the sale on.
    Json shown;
    for (const Json& sale : week_views::current(l.bridge))
        if (sale["saleId"] == older) shown = sale;
    const Json undone = l.bridge.call("undoLastSale", Json::array(), "Мария", "undo-0000001");
    Json expected = {{"ok", true}};
    for (const auto& [key, value] : shown.items()) expected[key] = value;
    EXPECT_EQ(json::storage(undone), json::storage(expected));
    EXPECT_EQ(undone["revision"], "2");
    EXPECT_EQ(l.body(older)["status"], "cancelled");
    EXPECT_EQ(l.body(newer)["status"], "active");

    // With older cancelled, newer is next. After that just the read-only copy is left, which the
    // loop passes over, so the third call is refused.
    EXPECT_EQ(l.bridge.call("undoLastSale", Json::array(), "Мария", "undo-0000002")["saleId"], newer);
    try {
        l.bridge.call("undoLastSale", Json::array(), "Мария", "undo-0000003");
        ADD_FAILURE() << "nothing left to undo";
    } catch (const RuleError& e) {
        EXPECT_STREQ(e.what(), "Няма продажба за отмяна");
    }
    EXPECT_EQ(l.body("ro")["status"], "active");
}

}  // namespace
}  // namespace mealtix
