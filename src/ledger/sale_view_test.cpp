/*
 * Checks sale_view against a real SQLite ledger in a temporary directory. Rows are written
 * straight into the tables, a context is read from them, and the resulting JSON is compared, in
 * several places as text, so that the order of the members counts too. The tests cover where a
 * sale was made, the conversion of times, the full shape of a sale and the merging of change
 * histories.
 */
#include "ledger/sale_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;

// A throwaway ledger. The members depend on each other in this order: store opens a file under
// dir, and bridge takes store, so they must not be rearranged.
struct ViewLedger {
    // The random part of the name keeps tests that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("mealtix-sale-view-" + crypto::uuid4());
    Store store{dir / "tixel.sqlite"};
    Bridge bridge{store, shell::rpc_catalogue()};
    ViewLedger() { Bridge::initialize(store); }
    ~ViewLedger() { fs::remove_all(dir); }

    std::string device() { return store.config()["device"].get<std::string>(); }
    // Only id is required; student, week and revision fall back to "p", an empty text and 1. The
    // whole record goes into body, which is what the context reads.
    void put(const Json& sale) {
        store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, ?)",
                     sale["id"].get<std::string>(), sale.value("student", std::string("p")),
                     sale.value("week", std::string()), json::storage(sale), sale.value("revision", 1));
    }
    // Takes the time as text, so a test can choose its offset. A nullptr state is written as JSON
    // text, which then parses to something other than an object.
    void event(const std::string& id, const std::string& at, const std::string& employee, const std::string& kind,
               const std::string& target, const Json& before, const Json& after) {
        store.db.run("INSERT INTO events(id, at, employee, kind, target, before, after) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     id, at, employee, kind, target, json::storage(before), json::storage(after));
    }
};

Json days(const char* text) { return json::parse(text); }

// Three lunches, on days 0, 1 and 4, and two snacks, on days 0 and 2: the totals that SaleShape
// expects.
const char* const kFiveDays =
    R"([{"lunch": "Обяд", "snack": true}, {"lunch": "Кюфте", "snack": false}, {"lunch": "", "snack": true},
        {"lunch": "", "snack": false}, {"lunch": "Обяд", "snack": false}])";

// Runs project() over a table of records, from a complete origin down to an empty record, which
// ends as unknown.
TEST(SaleView, OriginRules) {
    ViewLedger l;
    const std::string device = l.device();
    // Cut in bytes, which equals the last six code points as long as the device id is ASCII.
    const std::string tail = device.substr(device.size() - 6);
    const std::string other = "ffffffff-0000-4000-8000-00000000abcd";
    // 130 characters go over the limit of 120 for a device id.
    std::string long_device(130, 'd');
    std::string long_name;
    // 90 letters go over the limit of 80 for a name. Each takes two bytes in UTF-8, hence the 160
    // bytes expected below.
    for (int i = 0; i < 90; ++i) long_name += "я";

    // Each row: the record, the tillName setting, the expected origin.
    struct Case {
        Json record;
        const char* till;
        Json origin;
    };
    const Json unknown = {{"kind", "unknown"}, {"key", "unknown"}, {"name", "Няма данни"}};
    const auto desktop = [](const std::string& d, const std::string& name) {
        return Json{{"kind", "desktop"}, {"key", "device:" + d}, {"deviceId", d}, {"name", name}};
    };
    // The first row shows that a Google origin wins over a source equal to this till. The mixed
    // Latin and Cyrillic id checks that the short name is cut by letters, and the numeric id that
    // it is read as text.
    const std::vector<Case> cases = {
        {{{"originTill", {{"kind", "google"}, {"deviceId", "x"}}}, {"source", device}},
         "",
         {{"kind", "google"}, {"key", "google"}, {"name", "Google приложението"}}},
        {{{"originTill", {{"kind", "desktop"}, {"deviceId", "abc-123456"}, {"name", "Каса 2"}}}}, "",
         desktop("abc-123456", "Каса 2")},
        {{{"originTill", {{"kind", "desktop"}, {"deviceId", "abcdefжз3456"}, {"name", ""}}}}, "Столова",
         desktop("abcdefжз3456", "Устройство жз3456")},
        {{{"originTill", {{"kind", "desktop"}, {"deviceId", 12345678}}}}, "", desktop("12345678", "Устройство 345678")},
        {{{"originTill", {{"kind", "desktop"}, {"deviceId", long_device}, {"name", long_name}}}}, "",
         desktop(std::string(120, 'd'), long_name.substr(0, 160))},
        // A desktop origin without a device falls back to this till's own sales only.
        {{{"originTill", {{"kind", "desktop"}, {"name", "Каса"}}}, {"source", other}}, "Столова", unknown},
        {{{"originTill", {{"kind", "desktop"}, {"deviceId", ""}}}, {"source", device}}, "Столова",
         desktop(device, "Столова")},
        {{{"originTill", {{"kind", "tablet"}, {"deviceId", "t1"}}}, {"source", other}}, "", unknown},
        {{{"originTill", "desktop"}, {"source", device}}, "", desktop(device, "Устройство " + tail)},
        {{{"source", device}}, "", desktop(device, "Устройство " + tail)},
        {{{"source", "google-csv"}}, "Столова", unknown},
        {Json::object(), "", unknown},
    };
    for (const Case& c : cases) {
        // project() reads the till name from the settings, so it is set before each case, in JSON
        // form like the other values.
        l.store.db.run("UPDATE settings SET value = ? WHERE key = 'tillName'", json::storage(Json(c.till)));
        EXPECT_EQ(json::storage(sale_view::project(l.store, c.record)), json::storage(c.origin)) << c.record.dump();
    }
}

TEST(SaleView, EpochMilliseconds) {
    // 08:30 at +02:00 and 06:30 at UTC are the same instant, so both lines expect one number.
    EXPECT_EQ(sale_view::epoch_ms(Json("2026-12-14T08:30:00.250+02:00")), 1797229800250);
    EXPECT_EQ(sale_view::epoch_ms(Json("2026-12-14T06:30:00.250Z")), 1797229800250);
    // Without an offset the text is this computer's local time.
    const auto noon = clock::TimePoint{std::chrono::milliseconds(1781690400123)};  // June 2026
    // Going to local text and back gives the same number whatever the computer's time zone. The
    // June and December moments lie on both sides of a summer time change, where there is one.
    EXPECT_EQ(sale_view::epoch_ms(Json(clock::local_naive(noon))), 1781690400123);
    EXPECT_EQ(sale_view::epoch_ms(Json(clock::local_naive(clock::TimePoint{std::chrono::milliseconds(1797229800250)}))),
              1797229800250);
    // The number is refused although it looks like a time, since only texts are read; hour 25
    // fails in parsing.
    for (const Json& bad : {Json("14.12.2026"), Json(""), Json(1797229800250), Json(), Json("2026-12-14T25:00:00")})
        EXPECT_EQ(sale_view::epoch_ms(bad), 0) << bad.dump();
}

// A complete local sale whose values show the conversions: total 1570 becomes "15,70 €", revision
// 2 becomes "2", grade and letter join to "2Б". displayName differs from name only in its
// capitals, which shows the one chosen.
Json fixture_sale(const std::string& device) {
    Json sale = Json::object();
    sale["id"] = "s1";
    sale["student"] = "p1";
    sale["name"] = "Иван Петров";
    sale["grade"] = 2;
    sale["letter"] = "Б";
    sale["week"] = "2026-12-14";
    sale["days"] = days(kFiveDays);
    sale["prices"] = default_settings()["prices"];
    sale["total"] = 1570;
    sale["status"] = "active";
    sale["revision"] = 2;
    sale["source"] = device;
    sale["created"] = "2026-12-14T08:30:00.250+02:00";
    sale["employee"] = "Мария";
    sale["displayName"] = "иван петров";
    return sale;
}

TEST(SaleView, SaleShape) {
    ViewLedger l;
    const Json sale = fixture_sale(l.device());
    // Written first, so that s1 is the second row and shows row 2.
    l.put(Json{{"id", "s0"}, {"week", "2026-12-14"}});
    l.put(sale);
    l.store.db.run("UPDATE settings SET value = ? WHERE key = 'tillName'", json::storage(Json("Каса 1")));
    // Only g1 is open. g0 is synced and g2 superseded, so neither may appear as a pending change.
    l.store.db.run(
        "INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) VALUES "
        "('g0', 's1', '{}', 'synced', '', ''), ('g1', 's1', '{}', 'conflict', 'Отказано', ''), "
        "('g2', 's0', '{}', 'superseded', '', '')");
    // The insert below needs the transfer table to exist.
    reserve::ensure_tables(l.store);
    l.store.db.run(
        "INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
        "VALUES ('mac_1', 's1', '{}', 'pending', '', '')");

    sale_view::Context context = sale_view::sale_context(l.store);
    // The returned coupons are put into the context by hand, under the same "day|type" keys that
    // read_units() builds. The 360 of s0 must stay out of the sum for s1, which is 450 + 200 =
    // 650.
    context.units["s1"]["1|Кюфте"] = {{"saleId", "s1"}, {"dayIndex", 1}, {"type", "Кюфте"}, {"cents", 450}};
    context.units["s1"]["0|Закуска"] = {{"saleId", "s1"}, {"dayIndex", 0}, {"type", "Закуска"}, {"cents", 200}};
    context.units["s0"]["0|Обяд"] = {{"saleId", "s0"}, {"dayIndex", 0}, {"type", "Обяд"}, {"cents", 360}};

    const Json shown = sale_view::sale(l.store, sale, context);
    // The device id is joined in because it belongs to this ledger; the rest of the text is fixed,
    // including the order of the members.
    const std::string expected =
        R"({"originTill": {"kind": "desktop", "key": "device:)" + l.device() +
        R"(", "deviceId": ")" + l.device() +
        R"(", "name": "Каса 1"}, "followup": null, "transferState": "pending", "row": 2, "saleId": "s1", )"
        R"("monthlyId": "", "revision": "2", "createdAt": 1797229800250, "changeHistory": [], "employee": "Мария", )"
        R"("googleChange": {"id": "g1", "state": "conflict", "error": "Отказано"}, "transferred": false, )"
        R"("source": ")" + l.device() +
        R"(", "readOnly": false, "sourceLabel": "Локална", "name": "иван петров", "classLetter": "2Б", )"
        R"("totalLunch": "3", "totalSnack": "2", "total": "15,70 €", "refundedCents": 650, "days": [)"
        R"({"name": "Понеделник", "lunch": "Обяд", "snack": true, "returned": ["Закуска"]}, )"
        R"({"name": "Вторник", "lunch": "Кюфте", "snack": false, "returned": ["Кюфте"]}, )"
        R"({"name": "Сряда", "lunch": "", "snack": true, "returned": []}, )"
        R"({"name": "Четвъртък", "lunch": "", "snack": false, "returned": []}, )"
        R"({"name": "Петък", "lunch": "Обяд", "snack": false, "returned": []}]})";
    EXPECT_EQ(json::storage(shown), expected);
    EXPECT_TRUE(sale_view::returned(context, sale, 1, "Кюфте"));
    // The snack was returned on day 0, so the same type on day 1 does not count.
    EXPECT_FALSE(sale_view::returned(context, sale, 1, "Закуска"));

    // A Google copy: read-only, named by its remote identity for returns.
    Json copy = sale;
    // The context has nothing under this id, so row is -1 + 1 = 0 and the transfer and the Google
    // change are null.
    copy["id"] = "google-sale:R9";
    copy["remoteId"] = "R9";
    copy["readOnly"] = true;
    copy["transferred"] = true;
    copy["monthlyId"] = "m1";
    copy["created"] = "not a time";
    // Without displayName the view falls back to name.
    copy.erase("displayName");
    // With no history in the context, the record's own list is shown.
    copy["changeHistory"] = Json::array({{{"action", "update"}}});
    // Filed under the remoteId, not the id, because google_id() prefers it.
    context.units["R9"]["4|Обяд"] = {{"cents", 360}};
    const Json google = sale_view::sale(l.store, copy, context);
    EXPECT_EQ(google["row"], 0);
    EXPECT_EQ(google["transferState"], nullptr);
    EXPECT_EQ(google["googleChange"], nullptr);
    EXPECT_EQ(google["monthlyId"], "m1");
    EXPECT_EQ(google["createdAt"], 0);
    EXPECT_EQ(google["readOnly"], true);
    EXPECT_EQ(google["transferred"], true);
    EXPECT_EQ(google["sourceLabel"], "От Google");
    EXPECT_EQ(google["name"], "Иван Петров");
    EXPECT_EQ(google["changeHistory"], copy["changeHistory"]);
    EXPECT_EQ(google["refundedCents"], 360);
    EXPECT_EQ(google["days"][4]["returned"], Json::array({"Обяд"}));
    EXPECT_EQ(google["days"][1]["returned"], Json::array());
}

// Checks which events become entries, their order, who counts as the original employee, and when a
// Google history takes the place of the local one.
TEST(SaleView, ChangeHistories) {
    ViewLedger l;
    const Json before = {{"week", "2026-12-14"}, {"days", days(kFiveDays)}, {"total", 1570}, {"name", "Иван"},
                         {"grade", 2}, {"letter", "Б"}, {"employee", "Ана"}};
    Json after = before;
    after["total"] = 1210;
    after["name"] = "Иван Петров";
    after["grade"] = 1;
    after["employee"] = "Петя";
    // e1 is written first but names Петя as the seller before it. If the entries kept the order of
    // writing, the original employee would be Петя and not Ана.
    Json first = before;
    first["employee"] = "Петя";

    // Written in this order; 10:30+03:00 is earlier than 10:00+02:00.
    l.event("e1", "2026-12-14T10:00:00+02:00", "Петя", "update", "s1", first, after);
    // 07:30 in UTC, half an hour before e1, so this entry comes first.
    l.event("e2", "2026-12-14T10:30:00+03:00", "Ана", "cancel", "s1", before, after);
    l.event("e3", "2026-12-14T10:00:00+02:00", "Гого", "monthly-cancel", "s1", after, after);
    l.event("e4", "2026-12-14T09:00:00+02:00", "Ана", "update", "s1", nullptr, after);  // no before state
    l.event("e5", "2026-12-14T09:00:00+02:00", "Ана", "sale", "s1", before, after);     // not a change
    // The before state is an array, not an object, so s2 gets no history at all.
    l.event("e6", "2026-12-14T09:00:00+02:00", "Ана", "update", "s2", Json::array(), after);

    // A transferred sale follows its Google history.
    l.put({{"id", "t1"}, {"transferred", true}, {"employee", "Пешо"},
           {"changeHistory", Json::array({{{"originalEmployee", "Гошо"}, {"action", "update"}}})}});
    // No originalEmployee in the first entry, so the sale's own employee, Пешо, is expected.
    l.put({{"id", "t2"}, {"transferred", true}, {"employee", "Пешо"},
           {"changeHistory", Json::array({{{"action", "update"}}})}});
    l.put({{"id", "t3"}, {"transferred", true}, {"employee", "Пешо"}, {"changeHistory", Json::array()}});
    // A local change of a sale with a Google history: it must not show up in the list of t1.
    l.event("e7", "2026-12-14T09:00:00+02:00", "Ана", "update", "t1", before, after);
    l.event("e8", "2026-12-14T09:00:00+02:00", "Ана", "update", "t3", before, after);

    const sale_view::Context context = sale_view::sale_context(l.store);
    ASSERT_EQ(context.histories.count("s1"), 1u);
    const Json& s1 = context.histories.at("s1");
    ASSERT_EQ(s1.size(), 3u);
    // The after state still holds 1210 cents and five days, yet a cancellation gives 0 and an
    // empty list. With grade 1 the class is the letter alone.
    EXPECT_EQ(json::storage(s1[0]),
              json::storage(Json{{"operationId", "e2"}, {"action", "cancel"}, {"kind", "cancel"}, {"at", 1797233400000},
                                 {"operator", "Ана"}, {"week", "2026-12-14"}, {"beforeDays", before["days"]},
                                 {"afterDays", Json::array()}, {"beforeCents", 1570}, {"afterCents", 0},
                                 {"beforeName", "Иван"}, {"afterName", "Иван Петров"}, {"beforeClass", "2Б"},
                                 {"afterClass", "Б"}}));
    EXPECT_EQ(s1[1]["operationId"], "e1");
    EXPECT_EQ(s1[1]["afterCents"], 1210);
    EXPECT_EQ(s1[1]["afterDays"], after["days"]);
    // 08:00 in UTC, 1800000 milliseconds after the cancellation.
    EXPECT_EQ(s1[1]["at"], 1797235200000);
    EXPECT_EQ(s1[2]["operationId"], "e3");  // same time as e1, written later
    EXPECT_EQ(s1[2]["action"], "update");
    EXPECT_EQ(s1[2]["kind"], "monthly-cancel");
    // Taken from e2, the earliest by time, whose before state names Ана.
    EXPECT_EQ(context.original_employees.at("s1"), "Ана");
    EXPECT_EQ(context.histories.count("s2"), 0u);

    EXPECT_EQ(context.histories.at("t1"), Json::array({{{"originalEmployee", "Гошо"}, {"action", "update"}}}));
    EXPECT_EQ(context.original_employees.at("t1"), "Гошо");
    EXPECT_EQ(context.original_employees.at("t2"), "Пешо");
    EXPECT_EQ(context.histories.at("t3").size(), 1u);  // an empty Google history does not replace
    EXPECT_EQ(context.original_employees.at("t3"), "Ана");
    // Numbers count rows of sales only. s1 has events but no row there, so t1, t2 and t3 are 0, 1
    // and 2.
    EXPECT_EQ(context.rows.at("t1"), 0);
    EXPECT_EQ(context.rows.at("t3"), 2);

    // The record brings its own employee and history, and the context's have to win for s1.
    Json record = {{"id", "s1"}, {"employee", "Петя"}, {"changeHistory", Json::array({"own"})}};
    const Json shown = sale_view::sale(l.store, record, context);
    EXPECT_EQ(shown["employee"], "Ана");
    EXPECT_EQ(shown["changeHistory"], s1);
    // Nothing is known of s9 in the context, so the record's own values come through.
    record["id"] = "s9";
    EXPECT_EQ(sale_view::sale(l.store, record, context)["changeHistory"], Json::array({"own"}));
    EXPECT_EQ(sale_view::sale(l.store, record, context)["employee"], "Петя");
}

}  // namespace
}  // namespace mealtix
