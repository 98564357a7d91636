/*
 * Runs the week selection against a real store in a temporary folder, with a clock that each test
 * can move. The Ledger fixture starts on a Wednesday with that week's Monday active, and counts
 * events and receipts so that a test can show what a call wrote. The tests cover the order of
 * refusals, repeated identifiers, and how the confirmed date raises the minimum.
 */
#include "bridge/records_week.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/store.hpp"
#include "ledger/trusted_clock.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::TempFolder;

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC instant. Sofia is two hours ahead in early March, so 10h here is noon there.
clock::TimePoint utc(year_month_day day, hours h, minutes m = 0min) { return sys_days{day} + h + m; }

// A ledger whose clock the test moves; Wednesday 4 March 2026, noon in Sofia.
struct Ledger {
    // The order of these members matters: store is built from dir, and its clock callback reads
    // time through this, so both must exist before it. Destruction runs in reverse, which ends the
    // store before the folder object.
    TempFolder dir;
    clock::TimePoint time = utc(2026y / March / 4, 10h);
    Store store{dir.path / "tixel.sqlite", [this] { return time; }};

    Ledger() { set_week("2026-03-02"); }
    // Writes the setting directly, past select, so the starting week leaves no event and no
    // receipt that would disturb the counts. It is an UPDATE, so it relies on a week row that
    // already exists in a new store.
    void set_week(const std::string& week) {
        store.db.run("UPDATE settings SET value = ? WHERE key = 'week'", json::storage(Json(week)));
    }
    std::string week() { return store.config()["week"].get<std::string>(); }
    int count(const char* sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    int events() { return count("SELECT count(*) FROM events WHERE kind = 'records-week-selected'"); }
    // select creates the receipt table on demand, so before the first recorded call the table may
    // be absent and counting its rows would fail; that state counts as zero.
    int receipts() { return store.has_table("rpc_operations") ? count("SELECT count(*) FROM rpc_operations") : 0; }
};

Json request(const std::string& week, const std::string& expected, const std::string& id) {
    return Json{{"week", week}, {"expectedWeek", expected}, {"operationId", id}};
}

// Gives the refusal text, or an empty string when the call was accepted, so an unexpected success
// shows up as a mismatch. Other exception types pass through and fail the test.
std::string refusal(Store& store, const Json& data) {
    try {
        records_week::select(store, data);
    } catch (const RuleError& e) {
        return e.what();
    }
    return "";
}

const char* const kPast =
    "Миналите седмици са само за защитен преглед. Провери датата на устройството или избери текуща/бъдеща "
    "седмица.";

TEST(RecordsWeek, WednesdaySelectsItsMondayButNotThePreviousOne) {
    Ledger l;
    EXPECT_EQ(records_week::current_monday(l.store), "2026-03-02");
    EXPECT_EQ(refusal(l.store, request("2026-02-23", "2026-03-02", "op-previous-1")), kPast);

    const Json result = records_week::select(l.store, request("2026-03-09", "2026-03-02", "op-next-week"));
    EXPECT_EQ(json::storage(result),
              R"({"ok": true, "weekStart": "2026-03-09", "previousWeek": "2026-03-02", "localOnly": true})");
    EXPECT_EQ(l.week(), "2026-03-09");
    EXPECT_EQ(l.events(), 1);
    const Json event = l.store.events()[0];
    EXPECT_EQ(event["target"], "2026-03-09");
    // Events keep before and after as JSON text, hence the quotes inside the expected strings.
    EXPECT_EQ(event["before"], "\"2026-03-02\"");
    EXPECT_EQ(event["after"], "\"2026-03-09\"");

    // The week of today stays selectable; the old week need not be closed first.
    records_week::select(l.store, request("2026-03-02", "2026-03-09", "op-back-today"));
    EXPECT_EQ(l.week(), "2026-03-02");
}

TEST(RecordsWeek, RefusalsInOrderChangeNothing) {
    Ledger l;
    l.store.db.run("INSERT INTO closed(week) VALUES ('2026-03-16')");
    struct Case {
        Json data;
        const char* message;
    };
    // Where a row breaks several rules, its message shows which check answers first. The bare
    // number 20260302 is refused as a week before its absent identifiers matter, and the
    // 121-character identifier is refused for its length alone.
    const Case cases[] = {
        {Json{{"expectedWeek", "2026-03-02"}, {"operationId", "op-missing-week"}}, "Избери понеделник."},
        {Json{{"week", 20260302}}, "Избери понеделник."},
        {Json::array({"2026-03-02"}), "Избери понеделник."},
        {request("2026-02-30", "2026-03-02", "op-bad-date1"), "Невалидна дата"},
        {request("2026-03-03", "2026-03-02", "op-tuesday01"), "Изберете понеделник"},
        // The past-week check comes before the identifier is even looked at.
        {request("2026-02-23", "2026-03-02", "bad id"), kPast},
        {Json{{"week", "2026-03-09"}, {"operationId", "op-no-expected"}}, "Липсва потвърден период или номер на операцията."},
        {Json{{"week", "2026-03-09"}, {"expectedWeek", nullptr}, {"operationId", "op-null-exp"}},
         "Липсва потвърден период или номер на операцията."},
        {request("2026-03-09", "2026-03-02", "short"), "Липсва потвърден период или номер на операцията."},
        {request("2026-03-09", "2026-03-02", "op with blank"), "Липсва потвърден период или номер на операцията."},
        {request("2026-03-09", "2026-03-02", std::string(121, 'a')), "Липсва потвърден период или номер на операцията."},
        {request("2026-03-09", "2026-02-23", "op-stale-exp"), "Седмицата е променена. Обнови менюто и потвърди отново."},
        {request("2026-03-16", "2026-03-02", "op-closed-wk"), "Приключена седмица: използвай защитения преглед."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.dump());
        EXPECT_EQ(refusal(l.store, c.data), c.message);
        EXPECT_EQ(l.week(), "2026-03-02");
        EXPECT_EQ(l.events(), 0);
        // The stale and closed cases get as far as preparing the receipt table, so this also shows
        // that a late refusal leaves no receipt behind.
        EXPECT_EQ(l.receipts(), 0);
    }
}

TEST(RecordsWeek, RepeatedIdentifierReturnsTheFirstResultOnly) {
    Ledger l;
    const Json first = records_week::select(l.store, request("2026-03-09", "2026-03-02", "op-repeat-01"));
    // The active week has moved on; the repeat still answers the stored result.
    const Json again = records_week::select(l.store, request("2026-03-09", "2026-03-02", "op-repeat-01"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(l.events(), 1);
    EXPECT_EQ(l.receipts(), 1);

    // Same identifier, first with another week and then with another expectedWeek: either one
    // changes the payload, so neither may be answered with the first result.
    EXPECT_EQ(refusal(l.store, request("2026-03-16", "2026-03-02", "op-repeat-01")), "Повторен номер с различни данни.");
    EXPECT_EQ(refusal(l.store, request("2026-03-09", "2026-03-09", "op-repeat-01")), "Повторен номер с различни данни.");
    // An identifier that another method used.
    l.store.db.run("INSERT INTO rpc_operations(id, method, payload, result) VALUES ('op-other-method', "
                   "'setPurchaseWeek', '{\"expectedWeek\": \"2026-03-09\", \"week\": \"2026-03-09\"}', '{}')");
    // The inserted payload equals the one this request produces, so the differing method name
    // alone causes the refusal.
    EXPECT_EQ(refusal(l.store, request("2026-03-09", "2026-03-09", "op-other-method")),
              "Повторен номер с различни данни.");

    // The stored payload is the sorted, ASCII-escaped text of the two weeks.
    auto q = l.store.db.prepare("SELECT method, payload, result FROM rpc_operations WHERE id = 'op-repeat-01'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "selectRecordsWeek");
    EXPECT_EQ(q.text(1), R"({"expectedWeek": "2026-03-02", "week": "2026-03-09"})");
    EXPECT_EQ(json::parse(q.text(2)), first);

    // A receipt for a week that meanwhile fell behind the minimum is not answered.
    l.time = utc(2026y / March / 18, 10h);
    // On 18 March the minimum is Monday 2026-03-16, and the past-week check runs before the
    // receipt lookup, so even an exact repeat is refused.
    EXPECT_EQ(refusal(l.store, request("2026-03-09", "2026-03-02", "op-repeat-01")), kPast);
}

TEST(RecordsWeek, PayloadEscapesNonAscii) {
    Ledger l;
    Json body = Json{{"week", "2026-03-09"}, {"expectedWeek", "седмица"}};
    // The table is made by hand because select has not run yet, and the receipt has to be there
    // first.
    l.store.db.run("CREATE TABLE rpc_operations (id TEXT PRIMARY KEY, method TEXT NOT NULL, payload TEXT NOT NULL, "
                   "result TEXT NOT NULL)");
    l.store.db.run("INSERT INTO rpc_operations VALUES ('op-escaped-1', 'selectRecordsWeek', ?, '{\"ok\": true}')",
                   R"({"expectedWeek": "\u0441\u0435\u0434\u043c\u0438\u0446\u0430", "week": "2026-03-09"})");
    // The active week is 2026-03-02, so this expectedWeek would be refused as stale if the receipt
    // were not matched. Getting the stored result back shows that the Cyrillic text was compared
    // in its escaped form.
    EXPECT_EQ(records_week::select(l.store, request("2026-03-09", "седмица", "op-escaped-1")), Json({{"ok", true}}));
}

TEST(RecordsWeek, SelectingTheActiveWeekStoresTheResultWithoutEvent) {
    Ledger l;
    const Json result = records_week::select(l.store, request("2026-03-02", "2026-03-02", "op-same-week"));
    EXPECT_EQ(result["previousWeek"], "2026-03-02");
    EXPECT_EQ(result["weekStart"], "2026-03-02");
    EXPECT_EQ(l.events(), 0);
    EXPECT_EQ(l.receipts(), 1);
}

TEST(RecordsWeek, TrustedClockRaisesTheMinimumAndNeverMovesBack) {
    Ledger l;
    // With no confirmed date the Google date is empty and the minimum comes from the computer's
    // clock alone.
    EXPECT_EQ(records_week::clock_status(l.store),
              Json({{"recordsWeekMinimum", "2026-03-02"}, {"recordsWeekGoogleDate", ""}}));

    // A snapshot one week ahead of the computer's clock.
    trusted_clock::observe_google_time(l.store, "2026-03-11T12:00:00+02:00");
    EXPECT_EQ(records_week::clock_status(l.store),
              Json({{"recordsWeekMinimum", "2026-03-09"}, {"recordsWeekGoogleDate", "2026-03-11"}}));
    EXPECT_EQ(refusal(l.store, request("2026-03-02", "2026-03-02", "op-after-snap")), kPast);
    {
        // The table holds a single row, and the instant is kept in UTC: 12:00 at +02:00 is stored
        // as 10:00 at +00:00, next to its Sofia date.
        auto q = l.store.db.prepare("SELECT id, confirmed_at, sofia_date FROM records_week_clock");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.integer(0), 1);
        EXPECT_EQ(q.text(1), "2026-03-11T10:00:00+00:00");
        EXPECT_EQ(q.text(2), "2026-03-11");
        EXPECT_FALSE(q.step());
    }

    // None of these may replace the stored instant: a value needs a readable time with an offset,
    // and it must be later than the one held.
    const Json ignored[] = {
        "2026-03-25T10:00:00",                     // no offset
        "2026-03-25",                              // a date alone
        "2026-03-11T11:59:59+02:00",               // earlier than the stored instant
        "2026-03-11T10:00:00Z",                    // the same instant
        "later",
        Json(1773223200),
        nullptr,
    };
    for (const Json& value : ignored) {
        SCOPED_TRACE(value.dump());
        trusted_clock::observe_google_time(l.store, value);
        EXPECT_EQ(records_week::clock_status(l.store)["recordsWeekGoogleDate"], "2026-03-11");
    }

    // Half a second past the stored 10:00:00 is enough to count as later, and the fraction is kept
    // with six digits.
    trusted_clock::observe_google_time(l.store, "2026-03-11T10:00:00.5Z");
    auto q = l.store.db.prepare("SELECT confirmed_at FROM records_week_clock");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "2026-03-11T10:00:00.500000+00:00");
}

TEST(RecordsWeek, SundayLateUtcIsMondayInSofia) {
    Ledger l;
    // 23:30 UTC on Sunday is 01:30 on Monday in Sofia, so both the date and the minimum belong to
    // the new week.
    trusted_clock::observe_google_time(l.store, "2026-03-08T23:30:00Z");
    EXPECT_EQ(records_week::clock_status(l.store),
              Json({{"recordsWeekMinimum", "2026-03-09"}, {"recordsWeekGoogleDate", "2026-03-09"}}));

    // The computer's own clock counts by the Sofia date too.
    l.time = utc(2026y / March / 8, 23h, 30min);
    EXPECT_EQ(records_week::current_monday(l.store), "2026-03-09");
    // Two hours earlier it is still 23:30 on Sunday in Sofia. current_monday reads just the
    // computer's clock, so the confirmed 9 March does not raise this answer.
    l.time = utc(2026y / March / 8, 21h, 30min);
    EXPECT_EQ(records_week::current_monday(l.store), "2026-03-02");
}

}  // namespace
}  // namespace mealtix
