/*
 * Exercises coupon-return requests against a real SQLite store in a temporary directory, from
 * creation to the merged refund view. A ledger fixture supplies two pupils, a chosen sale week and
 * a clock that tests move by assigning a time point; small builders make the request bodies. Tests
 * create requests through add_manual, request or a direct insert, then read them back through the
 * store, the checks or the view. Refusal tests compare the exact message and the row counts before
 * and after. Lateness and displayed times depend on the process time zone, so that zone is set
 * before times are judged or printed. A derived fixture adds the Google cache and refund queue
 * tables, which the plain one runs without.
 */
#include "refunds/refund_requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
namespace rr = refund_requests;
using namespace std::chrono;

// Dates from 2026-12-14 to 2026-12-18 in these tests are this week's Monday to Friday; 2026-12-19
// and 2026-12-20 are its weekend.
const std::string kWeek = "2026-12-14";  // a Monday

// This computer's zone in the tests below unless a test sets another: Sofia's rule.
constexpr const char* kSofiaRule = "EET-2EEST,M3.5.0/3,M10.5.0/4";

// Sofia wall-clock time on a day of December 2026.
clock::TimePoint sofia(unsigned day, int h, int m, int s) {
    // The sum is a wall-clock reading with no zone, so it must pass through from_sofia to become
    // an instant. sofia(14, 8, 30, 0) is 06:30 UTC, as Sofia is two hours ahead in December.
    return clock::from_sofia(local_days{2026y / December / day} + hours(h) + minutes(m) + seconds(s));
}

// Wall-clock time on a day of December 2026 at a fixed UTC offset in hours.
clock::TimePoint at_offset(int offset, unsigned day, int h, int m, int s) {
    // Subtracting the offset turns local time into UTC, and the hours may go below zero or past
    // 24. With offset 2, 00:30 on the 15th gives -2 h + 30 min, which is 22:30 UTC on the 14th;
    // with offset -5, 08:30 gives 13:30 UTC.
    return clock::TimePoint{sys_days{2026y / December / day} + hours(h - offset) + minutes(m) + seconds(s)};
}

// Member order matters, because members are built from top to bottom: the zone is set first, the
// path and the time exist before the store that uses them, and the bridge comes last because it is
// built on the store.
struct Ledger {
    test_support::LocalZone zone{kSofiaRule};
    fs::path dir = fs::temp_directory_path() / ("mealtix-refund-requests-" + crypto::uuid4());
    clock::TimePoint at = sofia(10, 9, 0, 0);  // the Thursday before the week
    // The clock captures the fixture and reads the time at each call, so assigning to at moves the
    // store's time from then on. Until a test does so, time stands still and stamps can be
    // compared for equality.
    Store store{dir / "tixel.sqlite", [this] { return at; }};
    Bridge bridge{store, shell::rpc_catalogue()};

    Ledger() {
        Bridge::initialize(store);
        // The sales made by sell carry no dates of their own, so the week set here decides which
        // days their coupons fall on. The employee name is what the request records are expected
        // to carry.
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}, {"second", true}});
        pupil("p-ana", "Ана Колева", 1, "А");
        pupil("p-ivo", "Иво Петров", 2, "Б");
    }
    ~Ledger() { fs::remove_all(dir); }

    void pupil(const std::string& id, const std::string& name, int grade, const std::string& letter) {
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id, name, grade, letter);
    }
    // The query must yield a row, since the first column is read straight after a single step; a
    // count(*) does so even over an empty table.
    std::int64_t count(const std::string& sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return q.integer(0);
    }
    // Everything a refused request must leave as it was.
    std::string state() {
        // Joins four row counts with slashes, so a request, pupil, event or ad-hoc row left behind
        // by a refused call changes the string. It compares counts, not contents.
        std::string out;
        for (const char* table : {"requests", "students", "events", "ad_hoc"})
            out += std::to_string(count(std::string("SELECT count(*) FROM ") + table)) + "/";
        return out;
    }
    // A sale of the week: per day a lunch ("" for none) and a snack flag.
    Json sell(const std::string& student, std::initializer_list<std::pair<const char*, bool>> list) {
        Json days = Json::array();
        // Days are positional, the first pair being Monday, so a Wednesday lunch needs two empty
        // pairs before it. Shorter lists are filled with empty days up to five.
        for (const auto& [lunch, snack] : list) days.push_back(Json{{"lunch", lunch}, {"snack", snack}});
        while (days.size() < 5) days.push_back(Json{{"lunch", ""}, {"snack", false}});
        return sales::save_sale(store, Json{{"student", student}, {"days", days}});
    }
    // A request as an earlier ledger or another writer stored it.
    void put(const Json& request) {
        // Writes the row directly, past the creation checks and without asking for an audit event,
        // so a test can store states such as processed or a custom amount. The id goes both into
        // the key column and into the body and must be text.
        store.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", request["id"].get<std::string>(),
                     json::storage(request));
    }
};

// Lunch and snack are Json rather than text and bool so that the refusal cases can pass wrong
// types, such as a snack of 1 or a lunch of true.
Json day(const char* date, const Json& lunch, const Json& snack) {
    return Json{{"date", date}, {"lunch", lunch}, {"snack", snack}};
}

// The name is in lower case and the class has a letter without a grade, yet the request must still
// resolve to the pupil p-ana, stored as Ана Колева of 1А. Days may be something other than an
// array, which one refusal case uses.
Json manual(const Json& days, const std::string& id = "ret-0000000001") {
    return Json{{"requestId", id}, {"student", "ана колева"}, {"className", "а"}, {"days", days}};
}

TEST(RefundRequests, LatenessTurnsAtHalfPastEightLocalTime) {
    // The offset must agree with the zone's December rule: the zone sets how the code reads the
    // instant, while the offset is what at_offset uses to build it. If they differed, the row
    // would test another wall-clock time than the one written.
    struct Case {
        const char* zone;
        int offset;  // of the zone in December
        unsigned day;
        int h, m, s;
        const char* date;
        bool late;
    } cases[] = {
        {kSofiaRule, 2, 14, 8, 30, 0, "2026-12-14", false},
        {kSofiaRule, 2, 14, 8, 30, 1, "2026-12-14", true},
        {kSofiaRule, 2, 14, 0, 0, 0, "2026-12-13", true},
        {kSofiaRule, 2, 14, 23, 59, 59, "2026-12-15", false},
        // The local date, not UTC's: 00:30 here is still the previous day in UTC.
        {kSofiaRule, 2, 15, 0, 30, 0, "2026-12-14", true},
        // A till in another zone: 07:46 there is 09:46 in Sofia, and still on time.
        {"UTC0", 0, 14, 7, 46, 0, "2026-12-14", false},
        {"UTC0", 0, 14, 8, 30, 1, "2026-12-14", true},
        {"EST5EDT,M3.2.0,M11.1.0", -5, 14, 8, 30, 0, "2026-12-14", false},
        {"EST5EDT,M3.2.0,M11.1.0", -5, 14, 8, 30, 1, "2026-12-14", true},
        // East of Sofia: 09:00 here is 02:00 there, and late here.
        {"<+09>-9", 9, 14, 9, 0, 0, "2026-12-14", true},
        {"EST5EDT,M3.2.0,M11.1.0", -5, 14, 0, 0, 0, "2026-12-13", true},
    };
    for (const Case& c : cases) {
        test_support::LocalZone zone(c.zone);
        // The zone is set first because late turns the instant back into local date and time. For
        // the row with offset -5 at 08:30:01 the instant is 13:30:01 UTC, which reads as one
        // second past the limit there.
        const clock::TimePoint t = at_offset(c.offset, c.day, c.h, c.m, c.s);
        EXPECT_EQ(rr::late(c.date, [t] { return t; }), c.late) << c.zone << " " << c.date << " " << clock::utc_stamp(t);
    }

    // Both creation paths record it.
    Ledger l;
    // Two instants one second apart straddle the limit for the same coupon date: 08:30:00 is still
    // on time and 08:30:01 is late. Neither is refused, as the manual path records lateness
    // instead of asking for a confirmation.
    l.at = sofia(14, 8, 30, 0);
    rr::add_manual(l.bridge, manual(Json::array({day("2026-12-14", "Обяд", false)}), "ret-ontime-01"));
    l.at = sofia(14, 8, 30, 1);
    rr::add_manual(l.bridge, manual(Json::array({day("2026-12-14", "Обяд", false)}), "ret-late-0001"));
    const Json stored = l.store.requests();
    ASSERT_EQ(stored.size(), 2u);
    // The on-time request was made first and is expected first although its id sorts after the
    // other one, so these positions do not follow the id.
    EXPECT_EQ(stored[0]["late"], false);
    EXPECT_EQ(stored[1]["late"], true);
}

TEST(RefundRequests, ManualReturnRefusesBadDaysAndWritesNothing) {
    Json many = Json::array();
    // All 31 days share one date, which would also be refused as a repeat. Expecting the message
    // about the number of days pins the order: the length is checked before the days are looked
    // at.
    for (int i = 0; i < 31; ++i) many.push_back(day("2026-12-14", "Обяд", false));
    // Each row breaks one thing in an otherwise acceptable call, and the message tells which check
    // refused it: the number of days, a date that cannot be read, or a readable day with unusable
    // content. A Saturday belongs to the last group because the date itself is valid.
    const struct Case {
        const char* what;
        Json data;
        const char* message;
    } cases[] = {
        {"31 days", manual(many), "Изберете до 30 дни"},
        {"empty list", manual(Json::array()), "Изберете до 30 дни"},
        {"no list", manual("2026-12-14"), "Изберете до 30 дни"},
        {"repeated date",
         manual(Json::array({day("2026-12-14", "Обяд", false), day("2026-12-14", "", true)})),
         "Невалидни дни или купони"},
        {"nothing asked", manual(Json::array({day("2026-12-14", "", false)})), "Невалидни дни или купони"},
        {"snack as 1", manual(Json::array({day("2026-12-14", "Обяд", 1)})), "Невалидни дни или купони"},
        {"no snack", manual(Json::array({Json{{"date", "2026-12-14"}, {"lunch", "Обяд"}}})),
         "Невалидни дни или купони"},
        {"a single special lunch", manual(Json::array({day("2026-12-14", "Кюфте", false)})),
         "Невалидни дни или купони"},
        {"lunch not text", manual(Json::array({day("2026-12-14", true, false)})), "Невалидни дни или купони"},
        {"Saturday", manual(Json::array({day("2026-12-19", "Обяд", false)})), "Невалидни дни или купони"},
        {"no such day", manual(Json::array({day("2026-02-30", "Обяд", false)})), "Невалидна дата"},
        {"date not text", manual(Json::array({Json{{"date", 20261214}, {"lunch", "Обяд"}, {"snack", false}}})),
         "Невалидна дата"},
        {"day not an object", manual(Json::array({"2026-12-14"})), "Невалидна дата"},
        {"bad date after a good day",
         manual(Json::array({day("2026-12-14", "Обяд", false), day("14.12.2026", "Обяд", false)})),
         "Невалидна дата"},
        {"bad class", Json{{"requestId", "ret-0000000001"}, {"student", "Ана"}, {"className", "13А"},
                           {"days", Json::array({day("2026-12-14", "Обяд", false)})}},
         "Въведете правилен клас"},
        {"bad operation id", manual(Json::array({day("2026-12-14", "Обяд", false)}), "short"),
         "Невалиден ID на операция"},
    };
    // A new ledger for each row keeps anything one case might store from hiding or causing a
    // failure in the next.
    for (const Case& c : cases) {
        Ledger l;
        const std::string before = l.state();
        EXPECT_EQ(refusal([&] { rr::add_manual(l.bridge, c.data); }), c.message) << c.what;
        EXPECT_EQ(l.state(), before) << c.what;
    }

    // A new pupil typed for a refused request goes away with it.
    Ledger l;
    const std::string before = l.state();
    // The pupil is unknown but the refusal comes from the day, which asks for neither lunch nor
    // snack. The state string counts students and ad_hoc, so a pupil kept after the refusal would
    // show.
    Json typed = manual(Json::array({day("2026-12-14", "", false)}));
    typed["student"] = "Нов Ученик";
    EXPECT_EQ(refusal([&] { rr::add_manual(l.bridge, typed); }), "Невалидни дни или купони");
    EXPECT_EQ(l.state(), before);
}

TEST(RefundRequests, ManualReturnBuildsItemsDayByDayAndAuditsTheRecord) {
    Ledger l;
    // The days are given out of order on purpose. Items follow the order typed, with lunch before
    // snack inside a day, and an empty lunch adds no item: Wednesday gives two, Monday and Tuesday
    // one each, four in all.
    const Json result = rr::add_manual(
        l.bridge, manual(Json::array({day("2026-12-16", "Специално меню", true), day("2026-12-14", "", true),
                                      day("2026-12-15", "Обяд", false)})));
    EXPECT_EQ(result, (Json{{"ok", true}, {"requestId", "ret-0000000001"}}));

    const Json stored = l.store.requests();
    ASSERT_EQ(stored.size(), 1u);
    const Json& r = stored[0];
    EXPECT_EQ(r["id"], "ret-0000000001");
    EXPECT_EQ(r["student"], "p-ana");
    EXPECT_EQ(r["items"], Json::parse(R"([{"date": "2026-12-16", "menu": "Специално меню"},
                                          {"date": "2026-12-16", "menu": "Закуска"},
                                          {"date": "2026-12-14", "menu": "Закуска"},
                                          {"date": "2026-12-15", "menu": "Обяд"}])"));
    EXPECT_EQ(r["status"], "pending");
    EXPECT_EQ(r["late"], false);
    // Equality holds because the fixture's clock has not moved since the request was stored.
    EXPECT_EQ(r["created"], l.store.stamp());
    EXPECT_EQ(r["employee"], "Мария");

    const Json events = l.store.events();
    ASSERT_EQ(events[0]["kind"], "request");
    EXPECT_EQ(events[0]["target"], "ret-0000000001");
    // A new request has no earlier record, so the before side holds the JSON text null, while the
    // after side holds the whole record as text and must parse back to what was stored.
    EXPECT_EQ(events[0]["before"], "null");
    EXPECT_EQ(json::parse(events[0]["after"].get<std::string>()), r);

    // An unknown typed name becomes an ad-hoc pupil of that class.
    Json typed = manual(Json::array({day("2026-12-14", "Обяд", false)}), "ret-0000000002");
    typed["student"] = "Нов Ученик";
    // The class is typed with its grade and a lower-case letter; the pupil is stored as grade 2
    // with the capital letter Б, which the queries below look for.
    typed["className"] = "2б";
    rr::add_manual(l.bridge, typed);
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 1);
    EXPECT_EQ(l.count("SELECT count(*) FROM students WHERE name = 'Нов Ученик' AND grade = 2 AND letter = 'Б'"), 1);
    // The same id twice is never a second request.
    EXPECT_EQ(refusal([&] { rr::add_manual(l.bridge, typed); }), "Повторен ID с различни данни");
}

TEST(RefundRequests, RouteRequestRefusesBadInputAndWritesNothing) {
    // A single special lunch is a valid menu on this path, whereas the manual form refuses it and
    // takes the group name instead. The two paths therefore cannot share test items.
    const Json good = Json::array({Json{{"date", "2026-12-14"}, {"menu", "Кюфте"}}});
    Json many = Json::array();
    // The items are copies of a valid one, so their number is the one thing left to refuse.
    for (int i = 0; i < 61; ++i) many.push_back(good[0]);
    // The ledger's time is 10 December, which makes an item of 9 December late. Such a request
    // needs allowLate to be true; the last row shows that the number 0 does not count as consent.
    // The flag no_employee defaults to false so that most rows can omit it.
    const struct Case {
        const char* what;
        Json body;
        const char* message;
        bool no_employee = false;
    } cases[] = {
        {"no employee", Json{{"student", "p-ana"}, {"items", good}}, "Задайте служител в Настройки", true},
        {"unknown pupil", Json{{"student", "p-nobody"}, {"items", good}}, "Изберете ученик"},
        {"pupil not text", Json{{"student", 7}, {"items", good}}, "Изберете ученик"},
        {"body not an object", Json::array({"p-ana"}), "Изберете ученик"},
        {"no items", Json{{"student", "p-ana"}}, "Изберете купони"},
        {"empty items", Json{{"student", "p-ana"}, {"items", Json::array()}}, "Изберете купони"},
        {"61 items", Json{{"student", "p-ana"}, {"items", many}}, "Изберете купони"},
        {"bad date", Json{{"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-13-01"}, {"menu", "Обяд"}}})}},
         "Невалидна дата"},
        {"item not an object", Json{{"student", "p-ana"}, {"items", Json::array({5})}}, "Невалидна дата"},
        {"Sunday", Json{{"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-12-20"}, {"menu", "Обяд"}}})}},
         "Невалиден ден или меню"},
        {"group name is no price",
         Json{{"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-12-14"}, {"menu", "Специално меню"}}})}},
         "Невалиден ден или меню"},
        {"menu not text", Json{{"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-12-14"}, {"menu", 1}}})}},
         "Невалиден ден или меню"},
        {"late", Json{{"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-12-09"}, {"menu", "Обяд"}}})}},
         "Нужно е отделно потвърждение за закъсняло заявление"},
        {"late, allowLate 0",
         Json{{"student", "p-ana"},
              {"items", Json::array({Json{{"date", "2026-12-09"}, {"menu", "Обяд"}}})},
              {"allowLate", 0}},
         "Нужно е отделно потвърждение за закъсняло заявление"},
    };
    for (const Case& c : cases) {
        Ledger l;
        // Settings are stored as JSON text, hence the inner quotes: the value is a string of two
        // spaces. A name made of blanks has to be refused like a missing one.
        if (c.no_employee) l.store.db.run("UPDATE settings SET value = '\"  \"' WHERE key = 'employee'");
        const std::string before = l.state();
        EXPECT_EQ(refusal([&] { rr::request(l.store, c.body); }), c.message) << c.what;
        EXPECT_EQ(l.state(), before) << c.what;
    }
}

TEST(RefundRequests, RouteRequestStoresItemsAsReceived) {
    Ledger l;
    const Json items = Json::parse(R"([{"date": "2026-12-09", "menu": "Обяд", "note": "x"},
                                       {"date": "2026-12-09", "menu": "Обяд"}])");
    // The items are a day late at the ledger's time, so the request passes only with allowLate and
    // is marked late. The extra note and the repeated item must survive, because the route stores
    // the list as received.
    const Json record = rr::request(l.store, Json{{"student", "p-ivo"}, {"items", items}, {"allowLate", true}});
    const std::string id = record["id"];
    EXPECT_EQ(id.substr(0, 7), "manual-");
    // The prefix manual- has 7 characters and the UUID after it 36, so an id is 43 characters
    // long.
    EXPECT_EQ(id.size(), 7u + 36u);
    // The same body sent twice makes two requests with different ids: the route makes the id
    // itself, unlike the manual path, where the caller supplies it and a repeat is refused.
    EXPECT_NE(rr::request(l.store, Json{{"student", "p-ivo"}, {"items", items}, {"allowLate", true}})["id"], id);
    EXPECT_EQ(record["items"], items);
    EXPECT_EQ(record["late"], true);
    EXPECT_EQ(record["status"], "pending");
    EXPECT_EQ(record["employee"], "Мария");
    EXPECT_EQ(l.store.requests()[0], record);
    // Filtering by target counts this record's event alone, although the second request above
    // wrote to the same ledger.
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'request' AND target = '" +
                      record["id"].get<std::string>() + "' AND before = 'null'"),
              1);
}

TEST(RefundRequests, CouponTextAndEstimate) {
    const Json items = Json::parse(R"([{"date": "2025-10-08", "menu": "Специално меню"},
                                       {"date": "2025-10-06", "menu": "Обяд"},
                                       {"date": "2025-10-06", "menu": "Закуска"}])");
    // The later date comes first in the input, so this shows that the text sorts by date and joins
    // the coupons of one day with a plus sign.
    EXPECT_EQ(rr::coupon_text(items),
              "Понеделник – 06.10.2025 → Обяд + Закуска | Сряда – 08.10.2025 → Специално меню");
    // Lunch, snack and the special group add up to 360 + 200 + 450 = 1010 cents, whatever prices
    // are configured.
    EXPECT_EQ(rr::refund_amount(Json{{"items", items}}), 360 + 200 + 450);
    // A special lunch is estimated as the group.
    const Json kufte = Json{{"items", Json::array({Json{{"date", "2025-10-10"}, {"menu", "Кюфте"}}})}};
    // Folding applies to the estimate and to effective_items but not to coupon_text: Кюфте costs
    // the group rate of 450 and counts as Специално меню, yet the text still shows the name that
    // was asked for.
    EXPECT_EQ(rr::refund_amount(kufte), 450);
    EXPECT_EQ(rr::effective_items(kufte), (std::vector<std::pair<std::string, std::string>>{{"2025-10-10", "Специално меню"}}));
    EXPECT_EQ(rr::coupon_text(kufte["items"]), "Петък – 10.10.2025 → Кюфте");
}

// The view's time and the request's stamp are the same clock, whatever this computer's zone.
TEST(RefundRequests, ViewTimesFollowThisComputersZone) {
    Ledger l;
    // Declared after the ledger, whose own zone member would otherwise set Sofia's rule again.
    test_support::LocalZone zone("UTC0");
    l.at = at_offset(0, 18, 15, 31, 0);  // 17:31 in Sofia
    rr::add_manual(l.bridge, manual(Json::array({day("2026-12-18", "Обяд", false)})));
    const Json view = rr::return_view(l.bridge);
    // 15:31 is the local reading under UTC; 17:31 here would mean the view used Sofia time. The
    // view's own time stops at minutes, while a request's time includes seconds.
    EXPECT_EQ(view["updatedAt"], "18.12.2026 15:31");
    ASSERT_EQ(view["requests"].size(), 1u);
    EXPECT_EQ(view["requests"][0]["submittedAt"], "18.12.2026 15:31:00");
    // The coupon is for the same day and 15:31 is past 08:30:00, so the request counts as late.
    EXPECT_EQ(view["requests"][0]["lateApproved"], true);
}

TEST(RefundRequests, ViewShowsLocalRequestsNewestFirst) {
    Ledger l;
    l.sell("p-ana", {{"Обяд", true}});
    rr::add_manual(l.bridge, manual(Json::array({day("2026-12-14", "Обяд", true)})));
    // An older request carried over from an earlier ledger, processed with its own amount.
    l.put(Json{{"id", "old-1"}, {"student", "p-ivo"}, {"items", Json::array({Json{{"date", "2026-12-15"}, {"menu", "Кюфте"}}})},
               {"status", "processed"}, {"late", true}, {"created", "2026-12-01T09:05:07+02:00"}, {"employee", "Ива"},
               {"amount", 430}});

    const Json view = rr::return_view(l.bridge);
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["sourceSheet"], "Локална база и Google");
    EXPECT_EQ(view["formDelivery"], nullptr);
    // The plain ledger creates no cache table, so this is the empty default from read_cache, with
    // the requests left out of the google part.
    EXPECT_EQ(view["google"], (Json{{"records", Json::array()}, {"lastSuccess", ""}}));
    EXPECT_EQ(view["updatedAt"], "10.12.2026 09:00");
    EXPECT_EQ(view["refundBalances"], Json::array());

    const Json& rows = view["requests"];
    ASSERT_EQ(rows.size(), 2u);
    const Json& fresh = rows[0];
    EXPECT_EQ(fresh["source"], "local");
    EXPECT_EQ(fresh["requestId"], "ret-0000000001");
    // Rows are numbered by their place in the view starting at 2, so the newest request gets 2 and
    // the next one 3.
    EXPECT_EQ(fresh["row"], 2);
    EXPECT_EQ(fresh["processed"], false);
    EXPECT_EQ(fresh["student"], "Ана Колева");
    EXPECT_EQ(fresh["className"], "1А");
    EXPECT_EQ(fresh["coupons"], "Понеделник – 14.12.2026 → Обяд + Закуска");
    EXPECT_EQ(fresh["status"], "ВАЛИДНО");
    EXPECT_EQ(fresh["totalCoupons"], "2");
    // With no refund queued and no amount stored, the row shows the estimate: 360 + 200 = 560
    // cents.
    EXPECT_EQ(fresh["refundAmount"], "5,60 €");
    EXPECT_EQ(fresh["submittedAtMs"], duration_cast<milliseconds>(l.at.time_since_epoch()).count());
    EXPECT_EQ(fresh["lateApproved"], false);

    const Json& old = rows[1];
    EXPECT_EQ(old["row"], 3);
    EXPECT_EQ(old["processed"], true);
    EXPECT_EQ(old["className"], "2Б");
    // The stored amount of 430 cents wins over the estimate, which would be 450 for a special
    // lunch.
    EXPECT_EQ(old["refundAmount"], "4,30 €");
    EXPECT_EQ(old["submittedAt"], "01.12.2026 09:05:07");
    // The stamp 09:05:07+02:00 is 07:05:07 UTC, given here in milliseconds since the epoch.
    EXPECT_EQ(old["submittedAtMs"], 1796108707000);
    EXPECT_EQ(old["lateApproved"], true);

    // getCouponReturnRequests is the same view without the balances.
    Json plain = view;
    plain.erase("refundBalances");
    // The two calls can be compared whole, including updatedAt, because the clock stands still
    // between them.
    EXPECT_EQ(rr::returns(l.bridge), plain);
}

TEST(RefundRequests, StateChecksCountBoughtUsedAndRequestedCoupons) {
    Ledger l;
    l.sell("p-ana", {{"Обяд", true}, {"Кюфте", false}});
    // Wednesday's lunch is bought and then cancelled, which leaves a sale on record without a
    // usable coupon. The confirmed delta is negative because the 360 cents of that lunch go back.
    const Json cancelled = l.sell("p-ana", {{"", false}, {"", false}, {"Обяд", false}});
    sales::cancel(l.store, Json{{"id", cancelled["id"]}, {"revision", 1}, {"confirmedDelta", -360}});
    // Иво's Thursday lunch must not count for Ана, who asks for one on the same date below.
    l.sell("p-ivo", {{"", false}, {"", false}, {"", false}, {"Обяд", false}});
    // Another processed request took the Monday snack back already.
    l.put(Json{{"id", "old-1"}, {"student", "p-ana"}, {"items", Json::array({Json{{"date", "2026-12-14"}, {"menu", "Закуска"}}})},
               {"status", "processed"}, {"created", "2026-12-01T09:00:00+02:00"}});

    const Json request = Json{{"id", "manual-x"},
                              {"student", "p-ana"},
                              {"status", "pending"},
                              {"items", Json::parse(R"([{"date": "2026-12-14", "menu": "Обяд"},
                                                        {"date": "2026-12-14", "menu": "Обяд"},
                                                        {"date": "2026-12-14", "menu": "Закуска"},
                                                        {"date": "2026-12-15", "menu": "Кюфте"},
                                                        {"date": "2026-12-15", "menu": "Специално меню"},
                                                        {"date": "2026-12-16", "menu": "Обяд"},
                                                        {"date": "2026-12-17", "menu": "Обяд"}])")}};
    const Json checked = rr::checks(l.bridge, request);
    ASSERT_EQ(checked.size(), 7u);
    // Items use up coupons in order. The first Monday lunch takes the one bought and its repeat
    // finds none; the snack already went to old-1; Кюфте matches Tuesday's purchase, and the group
    // name after it gets no second coupon. Wednesday's sale is cancelled, and Thursday's belongs
    // to another pupil.
    const bool expected[] = {true, false, false, true, false, false, false};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(checked[i]["valid"], expected[i]) << i;
        EXPECT_EQ(checked[i]["date"], request["items"][i]["date"]);
        EXPECT_EQ(checked[i]["menu"], request["items"][i]["menu"]);
    }

    // The purchase history folds special lunches and names each outcome.
    const Json history = rr::purchase_checks(l.bridge, request);
    ASSERT_EQ(history.size(), 7u);
    // The history separates the reasons behind a failed check. The repeated Monday lunch has no
    // purchase of its own, the snack was taken back by another request, and Wednesday's lunch was
    // cancelled. After folding, items 3 and 4 are the same type, and the one Tuesday coupon goes
    // to the first.
    const char* states[] = {"Купен", "Няма покупка", "Вече върнат", "Купен", "Няма покупка", "Отменен", "Няма покупка"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(history[i]["purchaseStatus"], states[i]) << i;
        EXPECT_EQ(history[i]["status"], states[i]) << i;
    }
    EXPECT_EQ(history[3], (Json{{"date", "2026-12-15"}, {"type", "Специално меню"}, {"status", "Купен"},
                                {"purchaseStatus", "Купен"}}));
    Json done = request;
    done["status"] = "processed";
    // Processing replaces the status shown, while purchaseStatus keeps the outcome of the purchase
    // check.
    EXPECT_EQ(rr::purchase_checks(l.bridge, done)[0]["status"], "Връщането е обработено");
    EXPECT_EQ(rr::purchase_checks(l.bridge, done)[0]["purchaseStatus"], "Купен");
}

// The cache and the refund queue belong to later features; here their tables are made
// by hand to show how the view takes them in once they exist.
struct WithQueue : Ledger {
    // Extends the ledger with the two tables the view can take in; each holds a JSON body under a
    // text key. The cache uses the single key snapshot, so a second insert for one ledger would
    // break the primary key.
    WithQueue() {
        store.db.exec("CREATE TABLE google_cache (key TEXT PRIMARY KEY, body TEXT NOT NULL)");
        store.db.exec("CREATE TABLE reserve_refunds (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    }
    void cache(const Json& snapshot) {
        store.db.run("INSERT INTO google_cache(key, body) VALUES ('snapshot', ?)", json::storage(snapshot));
    }
    // The key comes from the record's requestId, which for a Google request carries the prefix
    // google: while the plan inside may hold the bare id.
    void queue(const Json& record) {
        store.db.run("INSERT INTO reserve_refunds(id, body) VALUES (?, ?)", record["requestId"].get<std::string>(),
                     json::storage(record));
    }
};

TEST(RefundRequests, ViewMergesGoogleRowsAndTheRefundQueue) {
    WithQueue l;
    const Json sale = l.sell("p-ana", {{"Обяд", true}});
    const std::string sale_id = sale["id"];
    rr::add_manual(l.bridge, manual(Json::array({day("2026-12-14", "Обяд", true)})));
    // The plan's 540 cents differ from the estimate of 560 for this lunch and snack, so the amount
    // in the row shows which of the two was used.
    const Json plan = Json{{"requestId", "ret-0000000001"}, {"cents", 540},
                           {"coupons", Json::array({Json{{"saleId", sale_id}, {"date", "2026-12-14"}, {"type", "Обяд"},
                                                         {"origin", "local"}}})}};
    l.queue(Json{{"requestId", "ret-0000000001"}, {"plan", plan}, {"syncStatus", "pending"}, {"error", "чака"},
                 {"paidAt", ""}});
    l.queue(Json{{"requestId", "google:g-closed"}, {"plan", Json{{"requestId", "g-closed"}}},
                 {"processClosedAt", "2026-12-09T10:00:00+02:00"}, {"processClosureReceipt", Json{{"state", "closed"}}}});
    l.cache(Json{{"formDelivery", Json{{"state", "ok"}}},
                 {"lastSuccess", "2026-12-10T08:00:00+02:00"},
                 {"requests", Json::array({Json{{"requestId", "ret-0000000001"}, {"submittedAtMs", 1}},
                                           Json{{"requestId", "google:g-1"}, {"student", "Ана"}, {"submittedAtMs", 5}},
                                           Json{{"requestId", "google:g-closed"}, {"submittedAtMs", 9}}})},
                 {"records", Json::array({Json{{"requestId", "g-1"}, {"cents", 200}}})}});

    const Json view = rr::return_view(l.bridge);
    EXPECT_EQ(view["formDelivery"], (Json{{"state", "ok"}}));
    // The cached requests appear as rows of the view, so the google part leaves them out.
    EXPECT_FALSE(view["google"].contains("requests"));
    EXPECT_EQ(view["google"]["lastSuccess"], "2026-12-10T08:00:00+02:00");

    const Json& rows = view["requests"];
    // The Google row that carries the local id is shown once, as the local row.
    ASSERT_EQ(rows.size(), 3u);
    // Rows sort by submission time, newest first. The local request carries a time in December
    // 2026, far above the 9 and 5 milliseconds of the Google rows, and it keeps that time rather
    // than the 1 of the cached row with its id.
    EXPECT_EQ(rows[0]["source"], "local");
    EXPECT_EQ(rows[0]["processed"], false);
    EXPECT_EQ(rows[0]["reserveStatus"], "pending");
    EXPECT_EQ(rows[0]["refundAmount"], "5,40 €");
    EXPECT_EQ(rows[0]["refundCents"], 540);
    EXPECT_EQ(rows[0]["reserveError"], "чака");
    EXPECT_EQ(rows[0]["relatedSaleIds"], Json::array({sale_id}));
    EXPECT_EQ(rows[1]["requestId"], "google:g-closed");
    // The receipt stored in the queue under processClosureReceipt reaches the row under another
    // name, matched by the prefixed request id.
    EXPECT_EQ(rows[1]["processingAttemptClosure"], (Json{{"state", "closed"}}));
    EXPECT_EQ(rows[2]["requestId"], "google:g-1");
    // This request has no entry in the queue, so the row carries no reserve fields at all.
    EXPECT_FALSE(rows[2].contains("reserveStatus"));

    const Json balances = view["refundBalances"];
    // One balance comes from the cached record, whose bare id g-1 gains the google: prefix, and
    // one from the pending local refund. The closed queue entry adds none.
    ASSERT_EQ(balances.size(), 2u);
    EXPECT_EQ(balances[0], (Json{{"requestId", "google:g-1"}, {"cents", 200}}));
    EXPECT_EQ(balances[1]["requestId"], "ret-0000000001");
    EXPECT_EQ(balances[1]["cents"], 540);
    EXPECT_EQ(balances[1]["syncStatus"], "pending");
    EXPECT_EQ(balances[1]["paidAt"], "");

    // Once synced the refund counts as processed, and another request for the same coupon
    // finds it already used; a cancelled plan gives the coupon back.
    l.store.db.run("UPDATE reserve_refunds SET body = json_set(body, '$.syncStatus', 'synced') WHERE id = 'ret-0000000001'");
    // Changing syncStatus alone is enough here; the request's own stored status is still pending
    // and paidAt is still empty.
    EXPECT_EQ(rr::returns(l.bridge)["requests"][0]["processed"], true);
    const Json again = Json{{"id", "manual-y"}, {"student", "p-ana"},
                            {"items", Json::array({Json{{"date", "2026-12-14"}, {"menu", "Обяд"}}})}};
    // One lunch was bought for that Monday and the synced refund holds it, so the new request
    // finds nothing left.
    EXPECT_EQ(rr::checks(l.bridge, again)[0]["valid"], false);
    // The request's own refund does not count against it.
    EXPECT_EQ(rr::checks(l.bridge, l.store.requests()[0])[0]["valid"], true);
    // json('true') stores a JSON boolean, where a plain 'true' would be stored as text. The entry
    // stays synced, so cancelling the plan is what frees the coupon for the last check.
    l.store.db.run("UPDATE reserve_refunds SET body = json_set(body, '$.plan.cancelled', json('true')) "
                   "WHERE id = 'ret-0000000001'");
    EXPECT_EQ(rr::checks(l.bridge, again)[0]["valid"], true);
}

}  // namespace
}  // namespace mealtix
