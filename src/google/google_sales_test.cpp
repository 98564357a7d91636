/*
 * Runs the import of shared sale rows against a fresh SQLite ledger in a temporary folder and
 * checks the copies it leaves in the sales table. Each test builds rows with one helper, imports
 * them inside a write transaction, and reads the result back through sales::find or plain SQL. One
 * import stands for the whole shared ledger at that moment, so a row left out of a later import
 * counts as gone. The last test splits the work: it plans first, lets another writer change the
 * data, and then imports with the outdated plan.
 */
#include "google/google_sales.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;
using test_support::TempFolder;

// Only the first of the five days has a lunch; the others are empty. The total stays 360 whatever
// lunch is passed, so two rows that differ in lunch alone still count as different sales.
Json row(const std::string& id, const std::string& name, const std::string& cls, const char* lunch = "Обяд") {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d == 0 ? lunch : ""}, {"snack", false}});
    return Json{{"id", id},       {"name", name},          {"className", cls},  {"status", "active"},
                {"created", "2026-12-14T08:00:00.000Z"}, {"employee", "Google"}, {"week", "2026-12-14"},
                {"days", days},   {"total", 360},          {"googleRevision", "r1"}, {"allocationOrder", 3}};
}

struct Ledger {
    // Declared before the store, so the folder is destroyed after it, once the database is closed.
    TempFolder dir;
    Store store{dir.path / "tixel.sqlite"};
    Ledger() {
        Bridge::initialize(store);  // as start-up prepares the ledger
        // The one known pupil. Rows named Иван Петров in class А resolve to p1 until a test
        // inserts a second pupil with the same name and class.
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
    }

    // Returns the first column of the first row, so it also serves to read one integer field, such
    // as a revision. The query must yield a row.
    std::int64_t count(const std::string& sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return q.integer(0);
    }
    void import(const Json& rows) {
        store.atomic_write([&] { google_sales::import_sales(store, rows); });
    }
    Json sale(const std::string& id) { return sales::find(store, id); }
    // -1 when the ledger has no sale with this id.
    std::int64_t rowid(const std::string& id) {
        auto q = store.db.prepare("SELECT rowid FROM sales WHERE id = ?");
        q.bind(1, id);
        return q.step() ? q.integer(0) : -1;
    }
};

TEST(GoogleSales, CopiesCarryTheRowAndTheResolvedPupilAndNewPupilsAreCreatedOnce) {
    Ledger l;
    // The first row must find p1 despite the lower case, the doubled space and the small class
    // letter. The other two name one unknown pupil whose class differs only in case.
    l.import(Json::array({row("g1", "иван  петров", "а"), row("g2", "Мила Нова", "2Б"), row("g3", "Мила Нова", "2б")}));

    const Json copy = l.sale("google-sale:g1");
    ASSERT_TRUE(copy.is_object());
    // Starting from the incoming row shows that its members are carried over as they came, the
    // spelling of the name included; only the id is replaced and the resolved members are added.
    Json expected = row("g1", "иван  петров", "а");
    expected["id"] = "google-sale:g1";
    expected["remoteId"] = "g1";
    expected["student"] = "p1";
    expected["grade"] = 1;
    expected["letter"] = "А";
    expected["source"] = "google-snapshot";
    expected["revision"] = 1;
    expected["readOnly"] = true;
    expected["missing"] = false;
    EXPECT_EQ(json::storage(copy), json::storage(expected));

    const Json g2 = l.sale("google-sale:g2");
    EXPECT_EQ(g2["student"], l.sale("google-sale:g3")["student"]) << "the index learned the new pupil";
    // p1 and one new pupil: g2 and g3 share the second.
    EXPECT_EQ(l.count("SELECT count(*) FROM students"), 2);
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 1);
    // The student and week columns of the table must be filled too, not only the copy's JSON,
    // since this query finds both copies through them.
    EXPECT_EQ(l.count("SELECT count(*) FROM sales WHERE student = '" + g2["student"].get<std::string>() +
                      "' AND week = '2026-12-14'"),
              2);
    EXPECT_EQ(l.count("SELECT count(*) FROM events"), 0) << "copies are no staff action";
}

TEST(GoogleSales, ChangedCopiesGetTheNextRevisionAndVanishedOnesAreMarkedMissing) {
    Ledger l;
    Json cancelled = row("g4", "Иван Петров", "А");
    cancelled["status"] = "cancelled";
    l.import(Json::array({row("g1", "Иван Петров", "А"), row("g2", "Иван Петров", "А"), row("g3", "Иван Петров", "А"),
                          cancelled}));
    l.import(Json::array({row("g1", "Иван Петров", "А"), row("g2", "Иван Петров", "А")}));  // g3, g4 gone
    // Taken after g4's first absence. The next import misses it again and must leave the stored
    // text exactly as it is here.
    const std::string g4_missing = json::storage(l.sale("google-sale:g4"));

    // g1 the same with its members in another order, g2 changed, g3 still gone, g4 gone again.
    Json shuffled = Json::object();
    // Copies the same values in another member order, which must not count as a change.
    const Json g1 = row("g1", "Иван Петров", "А");
    for (const char* key : {"total", "days", "id", "name", "className", "status", "created", "employee", "week",
                            "googleRevision", "allocationOrder"})
        shuffled[key] = g1[key];
    Json changed = row("g2", "Иван Петров", "А", "Кюфте");
    changed["total"] = 450;
    l.import(Json::array({shuffled, changed}));

    // Still 1 after two more imports of the same content.
    EXPECT_EQ(l.sale("google-sale:g1")["revision"], 1);
    EXPECT_EQ(l.sale("google-sale:g1")["id"], "google-sale:g1") << "left as stored";
    // The first import stored 1, the identical second one left it, and the third brought a new
    // lunch and total, hence 2.
    EXPECT_EQ(l.sale("google-sale:g2")["revision"], 2);
    EXPECT_EQ(l.sale("google-sale:g2")["days"][0]["lunch"], "Кюфте");
    // The revision column has to agree with the revision inside the copy.
    EXPECT_EQ(l.count("SELECT revision FROM sales WHERE id = 'google-sale:g2'"), 2);
    const Json g3 = l.sale("google-sale:g3");
    EXPECT_EQ(g3["missing"], true);
    EXPECT_EQ(g3["revision"], 1) << "a missing mark is no new revision";
    EXPECT_EQ(json::storage(l.sale("google-sale:g4")), g4_missing);

    // A copy that comes back is current again.
    l.import(Json::array({shuffled, changed, row("g3", "Иван Петров", "А")}));
    EXPECT_EQ(l.sale("google-sale:g3")["missing"], false);
    // The row is the same as in the first import, yet its return changes the stored copy from
    // missing to current, and that takes it from 1 to 2.
    EXPECT_EQ(l.sale("google-sale:g3")["revision"], 2);
}

TEST(GoogleSales, AnEarlierCsvCopyKeepsItsIdAndPlaceAndLocalSalesAreNeverTouched) {
    Ledger l;
    // A copy stored under the bare shared id, without the local prefix, as an earlier CSV import
    // left it.
    Json csv = row("g1", "Иван Петров", "А");
    csv["student"] = "p1";
    csv["source"] = "google-csv";
    csv["revision"] = 1;
    sales::write_copy(l.store, csv);
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", "Обяд"}, {"snack", false}});
    l.store.settings(Json{{"employee", "Мария"}, {"week", "2026-12-14"}});
    // This id is used for a sale made on this till and then arrives as a shared row as well, so
    // the two must not be confused.
    const std::string shared = crypto::uuid4();
    const Json local = sales::save_sale(l.store, Json{{"student", "p1"}, {"days", days}, {"newId", shared}});
    // The update has to happen in place; a copy deleted and inserted again could get another
    // rowid.
    const std::int64_t place = l.rowid("g1");

    l.import(Json::array({row("g1", "Иван Петров", "А"), row(shared, "Иван Петров", "А")}));
    const Json copy = l.sale("g1");
    EXPECT_EQ(copy["source"], "google-snapshot");
    EXPECT_EQ(copy["revision"], 2);
    EXPECT_EQ(l.rowid("g1"), place);
    // The shared row must not gain a second copy under the prefixed id.
    EXPECT_FALSE(l.sale("google-sale:g1").is_object());
    EXPECT_EQ(json::storage(l.sale(shared)), json::storage(local)) << "a local sale with that id is no copy";
    // The bare id belongs to the local sale, so the copy goes under the prefix and both stay in
    // the table.
    EXPECT_EQ(l.sale("google-sale:" + shared)["remoteId"], shared);

    // A pupil that cannot be told apart fails the whole import.
    l.store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p2', 'Иван Петров', 1, 'А')");
    // Read after p2 is inserted, so a later difference could come only from the refused import,
    // such as g1 being marked missing because g9 is the only row.
    const std::string before = test_support::database_contents(l.store.db);
    EXPECT_EQ(refusal([&] { l.import(Json::array({row("g9", "Иван Петров", "А")})); }),
              "Името е нееднозначно. Изберете пълното име на ученика.");
    EXPECT_EQ(test_support::database_contents(l.store.db), before);
}

TEST(GoogleSales, APlanMadeBeforeTheLockIsTakenOnlyWhileItsCopyAndPupilAreUnchanged) {
    Ledger l;
    l.import(Json::array({row("g1", "Иван Петров", "А"), row("g2", "Иван Петров", "А")}));
    Json changed = row("g1", "Иван Петров", "А", "Кюфте");
    const Json rows = Json::array({changed, row("g2", "Иван Петров", "А"), row("g3", "Нов Ученик", "А")});
    // Made outside the transaction while both copies are at revision 1, so the plan for g1 holds
    // revision 2.
    const google_sales::Prepared plan = google_sales::prepare(l.store, rows);
    EXPECT_FALSE(plan.rows[2].planned) << "a new pupil is made inside the transaction";

    // Meanwhile another writer changes both copies.
    Json g1 = l.sale("google-sale:g1");
    // g1 now has exactly the incoming content under a higher revision, while g2 below moves away
    // from its row. Writing the old plan would set g1 back to 2.
    g1["revision"] = 5;
    g1["days"][0]["lunch"] = "Кюфте";
    sales::write_copy(l.store, g1);
    Json g2 = l.sale("google-sale:g2");
    g2["revision"] = 7;
    g2["employee"] = "друг";
    sales::write_copy(l.store, g2);

    l.store.atomic_write([&] { google_sales::import_sales(l.store, rows, &plan); });
    EXPECT_EQ(l.sale("google-sale:g1")["revision"], 5) << "the copy stored now already is the row; the plan said 2";
    // Worked out afresh from the copy stored now: 7 + 1, with the employee taken from the row
    // again.
    EXPECT_EQ(l.sale("google-sale:g2")["revision"], 8);
    EXPECT_EQ(l.sale("google-sale:g2")["employee"], "Google");
    EXPECT_EQ(l.sale("google-sale:g3")["missing"], false);

    // A pupil who became ambiguous after the plan was made refuses the import.
    const google_sales::Prepared again = google_sales::prepare(l.store, rows);
    ASSERT_TRUE(again.rows[0].planned);
    // The stored copies are untouched this time, so the pupil check alone has to reject the plan
    // for the first row.
    l.store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p2', 'Иван Петров', 1, 'А')");
    EXPECT_EQ(refusal([&] { l.store.atomic_write([&] { google_sales::import_sales(l.store, rows, &again); }); }),
              "Името е нееднозначно. Изберете пълното име на ученика.");
}

}  // namespace
}  // namespace mealtix
