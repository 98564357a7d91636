/*
 * Checks that the columns derived from a sale's body agree with it however the row came to be
 * written. The first test writes rows with the old five-column statement through a bare database
 * connection, then opens the same file as a Store and reads what the opening filled in. The second
 * drives one ledger through a chain of writes, each building on the record left by the one before,
 * and compares the row after every step. The last reads the source tree itself and lists the
 * modules whose SQL inserts or updates sale rows.
 */
#include "ledger/sale_columns.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/json.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"
#include "testing/sale_rows.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;
using test_support::sale_columns_of;
using test_support::sales_out_of_step;

// A Monday, so the week that save_sale works out from this setting is the same date.
const std::string kWeek = "2026-01-05";

// Rows as an older till wrote them: the five columns alone.
void put_old(sql::Database& db, const std::string& id, const Json& body) {
    // Naming the five columns lets the same statement run against the old table and against one
    // that already has the derived columns, which it then leaves without values.
    db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', ?, ?, 1)", id, kWeek,
           json::storage(body));
}

TEST(SaleColumns, OpeningAnOlderLedgerFillsThemFromTheBodies) {
    test_support::TempFolder dir;
    const fs::path file = dir.path / "tixel.sqlite";
    {
        // The inner scope closes this connection before the Store opens the same file.
        sql::Database old(file.string());
        old.exec("CREATE TABLE sales (id TEXT PRIMARY KEY, student TEXT NOT NULL, week TEXT NOT NULL, "
                 "body TEXT NOT NULL, revision INTEGER NOT NULL)");
        put_old(old, "local", {{"created", "2026-01-05T09:00:00+02:00"}, {"source", "till-1"}});
        put_old(old, "part", {{"created", "2026-01-05T09:01:00Z"}, {"monthlyId", "m-1"}, {"source", "till-1"}});
        // A true `transferred` alone gives untransferred 0; the row needs no Google source for
        // that.
        put_old(old, "bound", {{"created", "2025-12-01T08:00:00+02:00"}, {"transferred", true}});
        put_old(old, "copy", {{"created", "2025-11-03"}, {"source", "google-snapshot"}});
        put_old(old, "csv", {{"source", "google-csv"}});
        // Edge values: a created that is not text becomes the empty text, an empty monthlyId
        // counts as none, and a false transferred counts like a missing one. With no source at all
        // the row is still local, hence "odd|||1".
        put_old(old, "odd", {{"created", 12}, {"monthlyId", ""}, {"transferred", false}});
    }
    // Each entry is id|created|monthly_id|untransferred, sorted by id. The time keeps the body's
    // exact text, offset included, without conversion to one zone.
    const std::vector<std::string> filled = {
        "bound|2025-12-01T08:00:00+02:00||0", "copy|2025-11-03||0", "csv|||0",
        "local|2026-01-05T09:00:00+02:00||1", "odd|||1", "part|2026-01-05T09:01:00Z|m-1|1",
    };
    {
        Store s(file);
        EXPECT_EQ(sale_columns_of(s.db), filled);
        for (const char* index : {"sales_created", "sales_monthly", "sales_untransferred"})
            EXPECT_TRUE(s.has_index(index)) << index;
    }
    // A row that an older till wrote later gets its values on the next opening.
    {
        sql::Database old(file.string());
        put_old(old, "later", {{"created", "2026-01-06T10:00:00+02:00"}, {"monthlyId", "m-2"}});
    }
    // This opening finds the columns present but one row without values, so a check for the
    // columns alone would not be enough.
    Store again(file);
    EXPECT_TRUE(sales_out_of_step(again.db).empty());
    EXPECT_FALSE(sale_columns::missing(again.db));
}

TEST(SaleColumns, EveryWriterOfTheLedgerKeepsThemInStep) {
    test_support::TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван', 1, 'А')");
    s.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
    Json days = Json::array();
    // Only the first day has a lunch, so the first total is the price of one lunch.
    for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i ? "" : "Обяд"}, {"snack", false}});
    Json sale;
    Json copy = {{"id", "google-sale:g1"}, {"student", "p1"}, {"week", ""}, {"revision", 1},
                 {"source", "google-snapshot"}, {"created", "2025-12-01T08:00:00Z"}};
    const struct {
        const char* what;
        std::function<void()> write;
        // The row's monthly_id and untransferred after the write (created is the body's).
        std::string expected;
    } cases[] = {
        {"a new sale", [&] { sale = sales::save_sale(s, Json{{"student", "p1"}, {"days", days}}); }, "|1"},
        {"a change",
         [&] {
             Json d = days;
             d[1]["snack"] = true;
             sale = sales::save_sale(s, Json{{"id", sale["id"]}, {"student", "p1"}, {"days", d},
                                             {"revision", sale["revision"]}, {"confirmedDelta", 200}});
         },
         "|1"},
        {"a cancellation",
         [&] {
             // The amount must be minus the stored total: the lunch at 360 plus the snack
             // confirmed as 200 in the change make 560.
             sales::cancel(s, Json{{"id", sale["id"]}, {"revision", sale["revision"]}, {"confirmedDelta", -560}});
         },
         "|1"},
        {"a body update binding it to Google",
         [&] {
             // Read again from the ledger, because the cancellation raised the revision and status
             // there while `sale` still holds the record from before it.
             Json bound = sales::find(s, sale["id"].get<std::string>());
             bound["transferred"] = true;
             bound["monthlyId"] = "m-1";
             s.atomic_write([&] { sales::update_row(s, bound); });
         },
         "m-1|0"},
        {"a new Google copy", [&] { sales::write_copy(s, copy); }, "|0"},
        {"a later Google copy",
         [&] {
             copy["created"] = "2025-12-02T08:00:00Z";
             copy["revision"] = 2;
             sales::write_copy(s, copy);
         },
         "|0"},
    };
    // The order matters: the change needs the id and revision of the new sale, and the later copy
    // must find the row of the first one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.write();
        EXPECT_TRUE(sales_out_of_step(s.db).empty());
        // The label picks the record to look up. "a body update binding it to Google" does not
        // contain "Google copy", so that step is checked against the local sale.
        const bool on_copy = std::string(c.what).find("Google copy") != std::string::npos;
        const Json& record = on_copy ? copy : sale;
        auto q = s.db.prepare("SELECT created, monthly_id, untransferred FROM sales WHERE id = ?");
        q.bind(1, record["id"].get<std::string>());
        ASSERT_TRUE(q.step());
        const std::string got = q.text(0) + "|" + q.text(1) + "|" + q.text(2);
        EXPECT_EQ(got, record["created"].get<std::string>() + "|" + c.expected);
    }
}

// Every other module writes a sale row through the sales module, so that the derived
// columns are written with the body; the migration fills them.
TEST(SaleColumns, NoOtherModuleWritesASaleRow) {
    const fs::path src = fs::path(MEALTIX_SOURCE_DIR) / "src";
    // The word boundary after `sales` keeps statements on tables such as sales_row_blocks from
    // matching, since an underscore counts as a word character. Deletes are not searched for, as
    // they write no column values.
    const std::regex write(R"((INSERT|REPLACE)\s+(OR\s+\w+\s+)?INTO\s+sales\b|UPDATE\s+sales\s+SET)", std::regex::icase);
    std::vector<std::string> writers;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        // Test sources are left out because they write old-style rows on purpose, as put_old does
        // here.
        if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (std::regex_search(text.str(), write)) writers.push_back(fs::relative(entry.path(), src).string());
    }
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(writers.begin(), writers.end());
    EXPECT_EQ(writers, (std::vector<std::string>{"ledger/sale_columns.cpp", "ledger/sales.cpp"}));
}

}  // namespace
}  // namespace mealtix
