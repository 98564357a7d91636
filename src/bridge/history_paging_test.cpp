/*
 * Tests history paging at three levels: page on a fixed list of six entries, tab_entries on a
 * hand-written history, and history_page on an SQLite ledger in a temporary directory. The six
 * entries are built around ties, missing dates and differently written classes, so their expected
 * order and filter results can be worked out by hand. The ledger test starts with no cached refund
 * data and adds a snapshot halfway, to show both states.
 */
#include "bridge/history_paging.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;
namespace hp = history_paging;

// Gives the message of the refusal. The handler names RuleError, yet messages of InputError are
// expected through it too, which works only while InputError derives from RuleError.
std::string refusal(const Json& entries, const Json& data) {
    try {
        hp::page(entries, data);
    } catch (const RuleError& e) {
        return e.what();
    }
    return "no refusal";
}

// Reduces a page to its ids in page order, taking requestId where an entry has no saleId.
Json ids(const Json& page) {
    Json out = Json::array();
    for (const Json& e : page["entries"]) out.push_back(e.contains("saleId") ? e["saleId"] : e["requestId"]);
    return out;
}

// Cancelled sales and refund requests as the history lists them.
Json entries() {
    // s-1 and s-3 share a time, so their ids must decide. r-1 has a day-first submittedAt, r-2 an
    // empty one, and s-4 a time without an offset.
    return json::parse(R"([
        {"saleId": "s-1", "student": "Ана Колева", "className": "А", "createdAt": "2026-12-14T08:00:00+02:00"},
        {"saleId": "s-2", "student": "Иво Петров", "className": "2Б", "createdAt": "2026-12-16T08:00:00+02:00"},
        {"saleId": "s-3", "student": "АНА Петрова", "className": "1 а", "createdAt": "2026-12-14T08:00:00+02:00"},
        {"requestId": "r-1", "student": "Ана Колева", "className": "1А", "submittedAt": "17.12.2026 23:59:00",
         "submittedAtMs": 1797550200000},
        {"requestId": "r-2", "student": "Мила", "className": "2А", "submittedAt": ""},
        {"saleId": "s-4", "student": "Ана Колева", "className": "А", "createdAt": "2026-12-15T08:00:00"}
    ])");
}

TEST(HistoryPaging, LimitAndOffsetMustBeWholeNumbersInRange) {
    // true and false are among the cases because they would pass as 1 and 0 if booleans counted as
    // numbers. "10" shows that digits in a text are not converted.
    for (const Json& data : {Json{{"limit", 0}}, Json{{"limit", 101}}, Json{{"limit", 2.5}}, Json{{"limit", true}},
                             Json{{"limit", "10"}}, Json{{"offset", -1}}, Json{{"offset", 0.5}}, Json{{"offset", false}},
                             Json{{"offset", Json::array()}}})
        EXPECT_EQ(refusal(entries(), data), "Невалидна страница") << json::storage(data);
    EXPECT_EQ(refusal(entries(), Json{{"name", 5}}), "Невалиден филтър на историята.");
    EXPECT_EQ(refusal(entries(), Json::array()), "Невалидна заявка за история.");

    // Sorted by createdAt, else submittedAt, then by id, newest first.
    const Json all = hp::page(entries(), nullptr);
    // s-3 precedes s-1 on the greater id. r-1 follows the sales because "17." is less than "2026"
    // as text, and r-2 has an empty key and comes last.
    EXPECT_EQ(ids(all), json::parse(R"(["s-2", "s-4", "s-3", "s-1", "r-1", "r-2"])"));
    EXPECT_EQ(all["total"], 6);
    EXPECT_EQ(all["nextOffset"], nullptr);
    EXPECT_EQ(all["ok"], true);

    const Json first = hp::page(entries(), Json{{"limit", 4}, {"offset", 0}});
    EXPECT_EQ(ids(first), json::parse(R"(["s-2", "s-4", "s-3", "s-1"])"));
    EXPECT_EQ(first["nextOffset"], 4);
    // 4.0 is a whole number and is accepted as a limit, unlike 2.5 above.
    const Json last = hp::page(entries(), Json{{"limit", 4.0}, {"offset", 4}});
    EXPECT_EQ(ids(last), json::parse(R"(["r-1", "r-2"])"));
    EXPECT_EQ(last["nextOffset"], nullptr);
    // 3 + 3 reaches the total of 6 exactly, so no further page is announced.
    EXPECT_EQ(hp::page(entries(), Json{{"limit", 3}, {"offset", 3}})["nextOffset"], nullptr);
    // 6 is the first offset past the end. The other two do not fit a signed 64-bit integer and
    // must be sorted out before the cast.
    for (const Json& offset : {Json(6), Json(1e30), Json(std::uint64_t{18446744073709551615u})}) {
        const Json past = hp::page(entries(), Json{{"limit", 100}, {"offset", offset}});
        EXPECT_EQ(past["entries"], Json::array());
        EXPECT_EQ(past["total"], 6);
        EXPECT_EQ(past["nextOffset"], nullptr);
    }
}

TEST(HistoryPaging, Filters) {
    const auto filtered = [](const Json& data) { return ids(hp::page(entries(), data)); };
    // Matches part of the name in either case, so "АНА Петрова" is found along with "Ана Колева".
    EXPECT_EQ(filtered(Json{{"name", "ана"}}), json::parse(R"(["s-4", "s-3", "s-1", "r-1"])"));
    // An empty class and a null bound count as no filter.
    EXPECT_EQ(filtered(Json{{"name", "колева"}, {"cls", ""}, {"from", nullptr}}), json::parse(R"(["s-4", "s-1", "r-1"])"));
    // A class without grade is grade 1, blanks and case do not count.
    EXPECT_EQ(filtered(Json{{"cls", "а"}}), json::parse(R"(["s-4", "s-3", "s-1", "r-1"])"));
    // Both spellings reduce to the key "1А".
    EXPECT_EQ(filtered(Json{{"cls", " 1 А "}}), filtered(Json{{"cls", "а"}}));
    // r-2 has class "2А"; s-2 is in the same grade but has "2Б", so it stays out.
    EXPECT_EQ(filtered(Json{{"cls", "2а"}}), json::parse(R"(["r-2"])"));
    // The request sent at 23:30 UTC on the 17th is of the 18th in Sofia; an entry without
    // a readable date never passes a date filter.
    EXPECT_EQ(filtered(Json{{"from", "2026-12-18"}}), json::parse(R"(["r-1"])"));
    // r-1 falls out because its date is the 18th, and r-2 because it has no date.
    EXPECT_EQ(filtered(Json{{"to", "2026-12-17"}}), json::parse(R"(["s-2", "s-4", "s-3", "s-1"])"));
    // The same day on both sides keeps s-4, which shows that both bounds are inclusive.
    EXPECT_EQ(filtered(Json{{"from", "2026-12-15"}, {"to", "2026-12-15"}}), json::parse(R"(["s-4"])"));
    const Json page = hp::page(entries(), Json{{"cls", "А"}, {"limit", 1}});
    // The total counts the four entries that pass the filter, not the one on the page; the next
    // offset is 0 + 1.
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["nextOffset"], 1);
}

// The fixture mixes requests with a balance, requests without one and balances without a request,
// so that each way into a tab has at least one example.
TEST(HistoryPaging, TabsOfTheReturns) {
    const Json history = json::parse(R"({
        "cancelledSales": [{"saleId": "s-1"}],
        "requests": [
            {"requestId": "local-1", "processed": true},
            {"requestId": "google:g-1", "processed": true},
            {"requestId": "google:g-2", "processed": true, "archive": {"archived": true}},
            {"requestId": "local-2", "processed": false, "rejected": true},
            {"requestId": "local-3", "processed": false}
        ],
        "refundBalances": [
            {"requestId": "local-1", "cents": 360},
            {"requestId": "google:g-1", "cents": 200, "cancellationPending": true},
            {"requestId": "google:g-9", "cents": 450, "student": "Ана", "className": "1А",
             "createdAt": "2026-12-01T10:00:00+02:00"},
            {"requestId": "google:g-8", "cents": 560, "cancelled": true}
        ]
    })");
    // The bare id "g-2" must meet the request "google:g-2". The record's cancelled flag then moves
    // that processed request to the closed tab.
    const Json paper = json::parse(R"([{"requestId": "g-2", "origin": "paper", "cents": 200, "cancelled": true}])");
    // Writes an entry as id:cents, with "-" where the balance is null, so one comparison covers
    // choice, order and the joined balance.
    const auto listed = [&](const char* tab) {
        Json out = Json::array();
        for (const Json& e : hp::tab_entries(history, paper, tab))
            out.push_back(e["requestId"].get<std::string>() + ":" +
                          (e["balance"].is_null() ? std::string("-") : std::to_string(e["balance"]["cents"].get<int>())));
        return out;
    };
    EXPECT_EQ(hp::tab_entries(history, paper, "sales"), history["cancelledSales"]);
    // g-1 is processed but its balance awaits cancellation, so it is missing here. g-9 comes from
    // its balance alone.
    EXPECT_EQ(listed("returns"), json::parse(R"(["local-1:360", "google:g-9:450"])"));
    EXPECT_EQ(listed("processed"), listed("returns"));
    // Requests come first in their listed order, then g-8, which has a balance only. local-2 was
    // rejected and has no balance.
    EXPECT_EQ(listed("closed"), json::parse(R"(["google:g-1:200", "google:g-2:200", "local-2:-", "google:g-8:560"])"));
    // g-2 is in the closed list as well: being archived does not take a request out of its other
    // tab.
    EXPECT_EQ(listed("archived"), json::parse(R"(["google:g-2:200"])"));

    // A balance without its request, as an entry of its own.
    const Json alone = hp::tab_entries(history, paper, "returns")[1];
    EXPECT_EQ(json::storage(alone), json::storage(Json{{"requestId", "google:g-9"},
                                                       {"student", "Ана"},
                                                       {"className", "1А"},
                                                       {"createdAt", "2026-12-01T10:00:00+02:00"},
                                                       {"processed", true},
                                                       {"balance", history["refundBalances"][2]}}));
    // The g-8 balance has no createdAt, which must read as an empty text, not null.
    EXPECT_EQ(hp::tab_entries(history, paper, "closed")[3]["createdAt"], "");
    EXPECT_EQ(hp::tab_entries(history, paper, "unknown"), Json::array());
}

TEST(HistoryPaging, HistoryPageOfTheLedger) {
    const fs::path dir = fs::temp_directory_path() / ("mealtix-history-paging-" + crypto::uuid4());
    {
        // Store and bridge live in an inner block, so they are destroyed before the directory is
        // removed.
        Store store(dir / "tixel.sqlite");
        Bridge::initialize(store);
        Bridge bridge(store, shell::rpc_catalogue());
        store.settings(Json{{"employee", "Мария"}, {"week", "2026-12-14"}});
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ana', 'Ана Колева', 1, 'А')");
        Json days = Json::array();
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Кебапче" : ""}, {"snack", false}});
        const Json sale = sales::save_sale(store, Json{{"student", "p-ana"}, {"days", days}});
        sales::cancel(store, Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -450}});

        const Json page = hp::history_page(bridge, Json{{"cls", "а"}});
        // The student is in grade 1, letter А, so a class filter without a grade has to find the
        // sale.
        EXPECT_EQ(page["total"], 1);
        EXPECT_EQ(page["entries"][0]["saleId"], sale["id"]);
        EXPECT_EQ(page["entries"][0]["operator"], "Мария");
        EXPECT_EQ(page["sourceLabel"], "Компютър — последно местно копие");
        // The google_cache table does not exist at this point, so this also covers reading a cache
        // that is not there.
        EXPECT_EQ(hp::history_page(bridge, Json{{"tab", "returns"}})["entries"], Json::array());
        EXPECT_THROW(hp::history_page(bridge, Json{{"tab", 3}}), InputError);
        // EXPECT_THROW would check the type alone; the message matters here too.
        try {
            hp::history_page(bridge, Json{{"limit", 0}});
            ADD_FAILURE() << "no refusal";
        } catch (const RuleError& e) {
            EXPECT_STREQ(e.what(), "Невалидна страница");
        }

        // Google refund records and the shared paper records come from the cached snapshot.
        store.db.exec("CREATE TABLE google_cache (key TEXT PRIMARY KEY, body TEXT NOT NULL)");
        store.db.run("INSERT INTO google_cache(key, body) VALUES ('snapshot', ?)", json::storage(json::parse(R"({
            "requests": [], "lastSuccess": "",
            "records": [{"requestId": "g-5", "student": "Ана Колева", "className": "1А", "cancelled": false,
                         "coupons": [], "createdAt": "2026-12-15T10:00:00+02:00"}],
            "paperRecords": [{"requestId": "g-6", "origin": "paper", "revision": 1, "cents": 200, "cancelled": true}]
        })")));
        const Json returns = hp::history_page(bridge, Json{{"tab", "processed"}});
        // An assertion that stops the test, because the next lines index into the entries.
        ASSERT_EQ(returns["total"], 1) << returns;
        // The record is stored as g-5 and listed with the prefix, while the paper record below
        // keeps its bare id.
        EXPECT_EQ(returns["entries"][0]["requestId"], "google:g-5");
        EXPECT_EQ(returns["entries"][0]["processed"], true);
        const Json closed = hp::history_page(bridge, Json{{"tab", "closed"}});
        ASSERT_EQ(closed["total"], 1) << closed;
        EXPECT_EQ(closed["entries"][0]["requestId"], "g-6");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mealtix
