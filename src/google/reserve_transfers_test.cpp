/*
 * Runs the transfer queue against a real SQLite store in a temporary directory, from queueing a
 * sale through listing, approving and draining to binding the shared row that comes back, and then
 * the withdrawal of operation identities. Most state passes between steps as rows of
 * reserve_transfers, which start as pending and become synced or conflict when a scripted gateway
 * answers. Sales are saved without being queued, so a test decides itself when the queue comes
 * into play. Refusals are compared by their exact message, with an empty string standing for an
 * accepted call. Tests of failures often compare the whole database text before and after, because
 * a refusal must leave no trace.
 */
#include "google/reserve_transfers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "google/operation_timing.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"
#include "testing/sale_rows.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
using namespace std::chrono;

// A clock that stands still at 09:00 UTC on Monday 5 January 2026. Sales saved one after another
// therefore get equal created texts, and tests of ordering have to change a time by hand or expect
// the id to decide.
clock::TimePoint fixed_time() { return sys_days{2026y / January / 5} + 9h; }

// One store per instance, in a directory with a random name, so tests and the cases inside a loop
// share no rows. dir must stay declared before s: members are built in declaration order, and s
// opens a path made from dir.
struct Ledger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-reserve-" + crypto::uuid4());
    Store s{dir / "tixel.sqlite", fixed_time};
    Ledger() {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
        // The spaces round the employee's name are deliberate: the job and the audit event are
        // later expected to hold "Мария" without them.
        s.settings(Json{{"employee", " Мария "}, {"week", "2026-01-05"}, {"tillName", "Каса 1"}});
    }
    ~Ledger() { fs::remove_all(dir); }

    // Reads the first column of the first row, so the query must yield a row. Besides count(*),
    // tests use it to read a single integer column of one sale.
    int count(const std::string& sql) {
        auto q = s.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    void automatic(bool on) { s.settings(Json{{"autoGoogleSales", on}}); }
    // A valid request for p1 with five days, of which only the first has a lunch and none a snack.
    // Without newId every save creates another sale; with it, a repeated request finds the first
    // one again.
    Json sale_data(const char* new_id = nullptr) {
        Json days = Json::array();
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", false}});
        Json data = {{"student", "p1"}, {"days", days}};
        if (new_id) data["newId"] = new_id;
        return data;
    }
    // A sale saved without queueing, as a change or a sale of automatic-off times would be.
    Json saved() { return sales::save_sale(s, sale_data()); }
    // queue_new refuses to run outside a transaction, so the helper opens one as a caller that
    // creates a sale would.
    void queue(const Json& sale) {
        s.atomic_write([&] { reserve::queue_new(s, sale); });
    }
    std::string contents() { return test_support::database_contents(s.db); }
    // Searches the full list, synced rows included, and gives null when the sale is not a
    // candidate. item() reads fields from the result, so it may only be given a sale that is
    // listed.
    Json candidate(const std::string& sale_id) {
        for (const Json& row : reserve::candidates(s))
            if (row["saleId"] == sale_id) return row;
        return nullptr;
    }
    // The item staff approve for a sale as the transfer screen shows it now.
    Json item(const Json& sale) {
        // The signature is worked out at the time of the call. Queueing adds an event to the
        // sale's history, so an item taken before queueing and one taken after it carry different
        // signatures for the same sale.
        const Json row = candidate(sale["id"].get<std::string>());
        return {{"saleId", row["saleId"]}, {"signature", row["signature"]}};
    }
    Json stored(const std::string& id) { return sales::find(s, id); }
    // A new store does not have this table. Tests that withdraw an identity without calling this
    // helper cover the path where there is no register to look in.
    void create_rpc_register() {
        s.db.exec(
            "CREATE TABLE rpc_operations (id TEXT PRIMARY KEY, method TEXT NOT NULL, payload TEXT NOT NULL, "
            "result TEXT NOT NULL)");
    }
};

TEST(ReserveQueue, QueuesANewOwnSaleOnceWithItsReviewedHistory) {
    Ledger l;
    l.automatic(true);
    const Json sale = l.saved();
    // Has to be read before queueing, because the approval event joins the same history and the
    // job must hold the history as it stood at approval.
    const Json history = reserve::sale_history(l.s, sale["id"].get<std::string>());
    l.queue(sale);
    // The second call must find the sale's existing transfer and add nothing, hence the single row
    // expected below.
    l.queue(sale);

    const Json rows = reserve::transfers(l.s);
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    const std::string payload = row["payload"].get<std::string>();
    // The identity is a digest of the exact payload text, so a stored payload cannot be edited or
    // re-serialised differently without ceasing to match its id.
    EXPECT_EQ(row["id"], "mac_" + crypto::sha256_hex(payload));
    EXPECT_EQ(row["sale_id"], sale["id"]);
    EXPECT_EQ(row["state"], "pending");
    EXPECT_EQ(row["error"], "");
    EXPECT_EQ(row["receipt"], "");
    const Json job = json::parse(payload);
    // Parsing and sorting again must give the same text. This fixed form is what lets the digest
    // be rebuilt from the job's content whatever order its keys arrive in.
    EXPECT_EQ(json::sorted(job), payload);
    EXPECT_EQ(job["action"], "importReserve");
    EXPECT_EQ(job["batchId"].get<std::string>().size(), 36u);
    EXPECT_EQ(job["device"], l.s.config()["device"]);
    EXPECT_EQ(job["operator"], "Мария");
    EXPECT_EQ(job["tillName"], "Каса 1");
    EXPECT_EQ(json::sorted(job["sale"]), json::sorted(sale));
    EXPECT_EQ(json::sorted(job["events"]), json::sorted(history));
    EXPECT_EQ(job["reviewedSignature"], reserve::sale_signature(sale, history));
    EXPECT_EQ(reserve::transfer_state(l.s, sale["id"].get<std::string>()), "pending");

    // events() lists the newest first: the approval is at index 0 although the sale's own event
    // was written earlier.
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "reserve-transfer-approved");
    EXPECT_EQ(event["target"], sale["id"]);
    EXPECT_EQ(event["employee"], "Мария");
    // The four-letter JSON text, not a missing value. An event whose column is NULL comes back as
    // a JSON null instead, as the history test below shows.
    EXPECT_EQ(event["before"], "null");
    EXPECT_EQ(json::parse(event["after"].get<std::string>()),
              (Json{{"operationId", row["id"]}, {"operator", "Мария"}}));
    // Queueing added an event, so the sale's current signature moved on.
    EXPECT_NE(reserve::sale_signature(sale, reserve::sale_history(l.s, sale["id"].get<std::string>())),
              job["reviewedSignature"].get<std::string>());
}

TEST(ReserveQueue, QueuesNothingWhenOffOrNotOwn) {
    Ledger l;
    const Json sale = l.saved();
    l.queue(sale);
    // With sending off, queue_new returns before it creates its table, so a till that never sends
    // keeps its schema unchanged.
    EXPECT_FALSE(l.s.has_table("reserve_transfers"));

    // Only exactly true switches it on.
    l.s.db.run("UPDATE settings SET value = '1' WHERE key = 'autoGoogleSales'");
    l.queue(sale);
    EXPECT_FALSE(reserve::sync_status(l.s)["automatic"]);

    l.automatic(true);
    // Automatic sending is on from here, so only the sale's origin can hold it back: first a
    // foreign source, then a read-only copy of an own sale.
    Json other = sale;
    other["source"] = "another-till";
    l.queue(other);
    Json copy = sale;
    copy["readOnly"] = true;
    l.queue(copy);
    EXPECT_EQ(reserve::transfers(l.s), Json::array());

    // Called outside a transaction this is a programming error, reported as std::logic_error and
    // not as a message for staff. Otherwise a sale could be committed without its transfer.
    EXPECT_THROW(reserve::queue_new(l.s, sale), std::logic_error);
}

TEST(ReserveQueue, SaveAndQueueQueuesOnlyCreatingRequests) {
    Ledger l;
    // Saved while sending is off, so it has no transfer. The change made to it later must not give
    // it one, even though sending is on by then.
    const Json before_on = l.saved();
    l.automatic(true);
    const char* id = "9b2f3c1e-0c1a-4a57-8d65-1f5b7e0e2a11";
    const Json sale = reserve::save_and_queue(l.s, l.sale_data(id));
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
    // A repeat of the same new id creates nothing.
    EXPECT_EQ(reserve::save_and_queue(l.s, l.sale_data(id)), sale);
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
    // A change is never queued.
    Json change = l.sale_data();
    change["id"] = before_on["id"];
    // A change names the revision it was based on and the price difference staff confirmed. The
    // days are the same as before, so the difference is 0.
    change["revision"] = 1;
    change["confirmedDelta"] = 0;
    reserve::save_and_queue(l.s, change);
    EXPECT_EQ(reserve::transfer_state(l.s, before_on["id"].get<std::string>()), std::nullopt);
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
}

TEST(ReserveQueue, OversizedJobRefusesTheSaleItself) {
    Ledger l;
    l.automatic(true);
    // The name alone fits; with the copy in the sale's audit record the job does not.
    l.s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p9', ?, 1, 'Б')", std::string(23000, 'a'));
    Json data = l.sale_data();
    data["student"] = "p9";
    const int events = l.count("SELECT count(*) FROM events");
    EXPECT_EQ(refusal([&] { reserve::save_and_queue(l.s, data); }),
              "Историята е твърде голяма за безопасен обмен. Нужно е отделно сверяване.");
    // Saving and queueing share one transaction, so a refusal raised while building the job also
    // takes back the sale and its audit event. Without that the sale would stay behind with no way
    // to be sent.
    EXPECT_EQ(l.count("SELECT count(*) FROM sales"), 0);
    EXPECT_EQ(l.count("SELECT count(*) FROM events"), events);
}

TEST(ReserveQueue, SyncStatusCountsRowsAndShowsTheFirstPendingError) {
    Ledger l;
    // The table does not exist yet: the counts must come out as zero and the error as empty
    // instead of the query failing. The two flags are passed through from the arguments.
    Json empty = reserve::sync_status(l.s, true, true);
    EXPECT_EQ(empty, (Json{{"automatic", false},
                           {"connectionEnabled", true},
                           {"pending", 0},
                           {"synced", 0},
                           {"conflict", 0},
                           {"error", ""},
                           {"syncing", true}}));
    reserve::ensure_tables(l.s);
    // Only a pending row may supply the error. The old text on synced mac_1 is passed over, mac_2
    // has none, so mac_3 wins over mac_4, and the conflict's text is not used. The counts are 3
    // pending, 1 synced and 1 conflict; the retired row appears in none of them.
    const char* rows[][4] = {{"mac_1", "s1", "synced", "стара"},
                             {"mac_2", "s2", "pending", ""},
                             {"mac_3", "s3", "pending", "Няма връзка."},
                             {"mac_4", "s4", "pending", "Друга грешка."},
                             {"mac_5", "s5", "conflict", "Отказано."},
                             {"mac_6", "s6", "retired", ""}};
    for (const auto& r : rows)
        l.s.db.run("INSERT INTO reserve_transfers VALUES (?, ?, '{}', ?, ?, '')", r[0], r[1], r[2], r[3]);
    l.automatic(true);
    const Json status = reserve::sync_status(l.s);
    EXPECT_EQ(status["automatic"], true);
    EXPECT_EQ(status["pending"], 3);
    EXPECT_EQ(status["synced"], 1);
    EXPECT_EQ(status["conflict"], 1);
    EXPECT_EQ(status["error"], "Няма връзка.");
    EXPECT_EQ(reserve::transfers(l.s)[4]["sale_id"], "s5");
    EXPECT_EQ(reserve::transfer_state(l.s, "s6"), "retired");
    EXPECT_EQ(reserve::transfer_state(l.s, "s7"), std::nullopt);
}

TEST(ReserveQueue, HistoryIsOrderedByTimeThenInsertionAndSignatureIgnoresKeyOrder) {
    Ledger l;
    // e2 is inserted second but has the earliest time, and e1 and e3 share a time, so insertion
    // order settles those two: e2, e1, e3. The event e4, added below, is earlier than all of them
    // but belongs to another sale and must stay out.
    const char* events[][3] = {{"e1", "2026-01-05T10:00:00+02:00", "update"},
                               {"e2", "2026-01-05T09:00:00+02:00", "sale"},
                               {"e3", "2026-01-05T10:00:00+02:00", "cancel"}};
    for (const auto& e : events)
        l.s.db.run("INSERT INTO events VALUES (?, ?, 'Мария', ?, 's1', NULL, '{\"a\": 1}')", e[0], e[1], e[2]);
    l.s.db.run("INSERT INTO events VALUES ('e4', '2026-01-05T08:00:00+02:00', 'Мария', 'sale', 's2', NULL, NULL)");
    const Json history = reserve::sale_history(l.s, "s1");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["id"], "e2");
    EXPECT_EQ(history[1]["id"], "e1");
    EXPECT_EQ(history[2]["id"], "e3");
    EXPECT_EQ(history[0], (Json{{"id", "e2"},
                                {"at", "2026-01-05T09:00:00+02:00"},
                                {"employee", "Мария"},
                                {"kind", "sale"},
                                {"target", "s1"},
                                {"before", nullptr},
                                {"after", "{\"a\": 1}"}}));

    // The same sale with its keys in another order. The signature has to depend on content alone,
    // or a sale read back in a different key order would look changed to the staff approving it.
    const Json a = {{"id", "s1"}, {"total", 360}};
    const Json b = {{"total", 360}, {"id", "s1"}};
    EXPECT_EQ(reserve::sale_signature(a, history), reserve::sale_signature(b, history));
    EXPECT_EQ(reserve::sale_signature(a, history).size(), 64u);
    EXPECT_NE(reserve::sale_signature(a, history), reserve::sale_signature(a, Json::array()));
}

TEST(ReserveCandidates, ListsLocalSalesWithTheirTransferStateOldestFirst) {
    Ledger l;
    const Json a = l.saved(), b = l.saved(), c = l.saved();
    // b is older than a and c, whose created texts are equal: then the id decides.
    Json older = b;
    older["created"] = "2026-01-04T09:00:00+02:00";
    // Only the body is rewritten, which is enough to move the sale to the front of the list.
    l.s.db.run("UPDATE sales SET body = ? WHERE id = ?", json::storage(older), b["id"].get<std::string>());
    Json google = a;
    google["id"] = "google-sale:g1";
    google["source"] = "google-snapshot";
    google["readOnly"] = true;
    // Five sales are now stored but three may be listed: the Google copy and the read-only copy
    // did not originate here as sales to be sent.
    sales::write_copy(l.s, google);
    Json copy = a;
    copy["id"] = "ro-copy";
    copy["readOnly"] = true;
    sales::write_copy(l.s, copy);
    // The confirmed difference is the whole price of the sale given back, 360 with a minus sign.
    l.s.atomic_write([&] { sales::cancel(l.s, Json{{"id", c["id"]}, {"revision", 1}, {"confirmedDelta", -360}}); });
    l.automatic(true);
    l.queue(a);
    l.s.db.run("UPDATE reserve_transfers SET error = 'Няма връзка.'");

    const Json rows = reserve::candidates(l.s);
    ASSERT_EQ(rows.size(), 3u);
    // Sale ids differ from run to run, so the expected order of the two sales with equal times is
    // worked out here by sorting their ids.
    std::vector<std::string> ac = {a["id"].get<std::string>(), c["id"].get<std::string>()};
    std::sort(ac.begin(), ac.end());
    EXPECT_EQ(rows[0]["saleId"], b["id"]);
    EXPECT_EQ(rows[1]["saleId"], ac[0]);
    EXPECT_EQ(rows[2]["saleId"], ac[1]);
    for (const Json& row : rows) {
        const std::string id = row["saleId"].get<std::string>();
        const Json events = reserve::sale_history(l.s, id);
        EXPECT_EQ(row["events"], events);
        // The signature is checked against the stored sale and not the copy returned when it was
        // saved, since cancelling c changed both its body and its history.
        EXPECT_EQ(row["signature"], reserve::sale_signature(l.stored(id), events));
        // Only the cancelled sale that was never queued may be excluded; neither the queued one
        // nor the untouched one offers it.
        const bool queued = id == a["id"], cancelled = id == c["id"];
        EXPECT_EQ(row["state"], queued ? "pending" : "unreviewed") << id;
        EXPECT_EQ(row["error"], queued ? "Няма връзка." : "") << id;
        EXPECT_EQ(row["canExclude"], cancelled) << id;
    }
}

// The screen's list is the whole list without its synced rows, whichever way a sale got
// there: bound or not, queued in any state, or never sent.
TEST(ReserveCandidates, TheOpenListIsTheWholeListWithoutSyncedRows) {
    Ledger l;
    std::vector<Json> sales;
    for (int i = 0; i < 6; ++i) sales.push_back(l.saved());
    l.automatic(true);
    // Sale 5 is left unqueued on purpose, to stand for one that was never sent.
    for (int i = 0; i < 5; ++i) l.queue(sales[i]);
    const auto state = [&](int i, const char* to) {
        l.s.db.run("UPDATE reserve_transfers SET state = ? WHERE sale_id = ?", std::string(to),
                   sales[i]["id"].get<std::string>());
    };
    // Sets the two marks that binding a shared row leaves on a sale, without needing such a row.
    // This allows combinations of mark and transfer state that a plain run through the queue would
    // not reach.
    const auto bind = [&](int i) {
        Json bound = l.stored(sales[i]["id"].get<std::string>());
        bound["transferred"] = true;
        bound["readOnly"] = true;
        sales::update_row(l.s, bound);
    };
    state(0, "synced");
    bind(0);  // delivered and bound
    state(1, "synced");  // delivered, its copy not imported yet
    // Already marked as transferred, so it can no longer be found among the untransferred sales
    // and has to come in through its unsynced transfer. Sale 1 is the opposite case: still
    // untransferred, yet it must be left out because its transfer is synced.
    bind(2);  // bound while its transfer still waits
    state(3, "conflict");
    state(4, "retired");

    // Sales 0 and 1 drop out as synced; 2 (pending), 3 (conflict), 4 (retired) and 5 (unreviewed)
    // remain, which gives the 4 rows. Order is compared as well.
    Json expected = Json::array();
    for (const Json& row : reserve::candidates(l.s))
        if (row["state"] != "synced") expected.push_back(row);
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_EQ(reserve::candidates(l.s, true), expected);
}

TEST(ReserveApprove, QueuesReviewedSalesOnceAndCountsQueuedOnes) {
    Ledger l;
    const Json a = l.saved(), b = l.saved();
    // Kept from before the approval, so that it can be presented again once the sale's history has
    // moved on.
    const Json first = l.item(a);
    const Json result = reserve::approve(l.s, Json::array({first}), " Петя ");
    EXPECT_EQ(result, (Json{{"ok", true}, {"queued", 1}}));
    const Json rows = reserve::transfers(l.s);
    ASSERT_EQ(rows.size(), 1u);
    const Json job = json::parse(rows[0]["payload"].get<std::string>());
    EXPECT_EQ(job["operator"], "Петя");
    EXPECT_EQ(job["reviewedSignature"], first["signature"]);
    EXPECT_EQ(l.s.events()[0]["employee"], "Петя");
    const Json timing = operation_timing::read(l.s, rows[0]["id"].get<std::string>());
    EXPECT_EQ(timing["confirmedStage"], "Продажбата е записана местно; чака Google");
    // Approval only records the local stage. The attempt time stays null until drain has tried to
    // send the row.
    EXPECT_TRUE(timing["lastAttemptAtMs"].is_null());

    // The queued sale's history moved on; the signature the staff saw still counts,
    // and so does the current one, without a second row.
    EXPECT_EQ(reserve::approve(l.s, Json::array({first, l.item(b)}), "Петя")["queued"], 2);
    EXPECT_EQ(reserve::approve(l.s, Json::array({l.item(a)}), "Петя")["queued"], 1);
    EXPECT_EQ(reserve::transfers(l.s).size(), 2u);
}

TEST(ReserveApprove, RefusalsLeaveTheLedgerAsItWas) {
    Ledger l;
    const Json a = l.saved();
    const Json b = l.saved();
    const Json ok_a = l.item(a), ok_b = l.item(b);
    Json stale = ok_b;
    stale["signature"] = std::string(64, '0');
    Json twenty_one = Json::array();
    // The same valid item 21 times. The expected message is the one about the limit, not the one
    // for repeated sales, so the size has to be checked before the items.
    for (int i = 0; i < 21; ++i) twenty_one.push_back(ok_a);
    const std::string review = "Прегледай до 20 продажби и задай служител.";
    const std::string changed = "Продажбите са променени. Прегледай отново.";
    const struct {
        const char* what;
        Json items;
        const char* op;
        std::string message;
    } cases[] = {
        {"no operator", Json::array({ok_a}), "  ", review},
        {"no items", Json::array(), "Петя", review},
        {"not a list", ok_a, "Петя", review},
        {"21 items", twenty_one, "Петя", review},
        {"twice in one request", Json::array({ok_a, ok_a}), "Петя", changed},
        {"stale signature after a good one", Json::array({ok_a, stale}), "Петя", changed},
        {"unknown sale", Json::array({ok_a, Json{{"saleId", "nope"}, {"signature", "x"}}}), "Петя", changed},
        {"not an object", Json::array({"x"}), "Петя", changed},
    };
    // Created before the snapshot is taken, so that a table made on the way to a refusal cannot
    // show up as a difference.
    reserve::ensure_tables(l.s);
    const std::string before = l.contents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal([&] { reserve::approve(l.s, c.items, c.op); }), c.message);
        // Matters most for the cases that begin with a good item: the first sale may already have
        // been queued when the second fails, and both its transfer and its event have to
        // disappear.
        EXPECT_EQ(l.contents(), before);
    }
    // A Google copy is no candidate.
    Json copy = a;
    copy["id"] = "google-sale:g1";
    copy["source"] = "google-snapshot";
    sales::write_copy(l.s, copy);
    EXPECT_EQ(refusal([&] {
                  reserve::approve(l.s, Json::array({Json{{"saleId", "google-sale:g1"}, {"signature", "x"}}}), "Петя");
              }),
              changed);
}

TEST(ReserveApprove, ApproveAllCommitsBatchesOfTwentyUntilOneFails) {
    Ledger l;
    Json items = Json::array();
    for (int i = 0; i < 45; ++i) items.push_back(l.item(l.saved()));
    Json broken = items;
    // 45 items make batches of 20, 20 and 5, and index 44 falls in the last. The first two batches
    // stay committed, so queued is 40, and none of the last five is queued, although four of them
    // are valid.
    broken[44]["signature"] = "stale";
    EXPECT_EQ(reserve::approve_all(l.s, broken, "Петя"),
              (Json{{"ok", false}, {"queued", 40}, {"total", 45}, {"error", "Продажбите са променени. Прегледай отново."}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 40);
    // Repeating the full list after a partial failure is allowed: the 40 sales already queued are
    // counted again without new rows, and the remaining 5 are added.
    EXPECT_EQ(reserve::approve_all(l.s, items, "Петя"), (Json{{"ok", true}, {"queued", 45}, {"total", 45}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 45);

    const std::string choose = "Избери покупки и задай служител.", invalid = "Невалиден списък с покупки.";
    Json repeated = Json::array({items[0], items[1], items[0]});
    Json too_many = Json::array();
    // These items have no signature, yet the expected answer is the message about choosing sales:
    // the length is refused before any item is examined.
    for (int i = 0; i < 10001; ++i) too_many.push_back(Json{{"saleId", "s" + std::to_string(i)}});
    const struct {
        Json items;
        const char* op;
        std::string message;
    } cases[] = {{items, " ", choose},       {Json::array(), "Петя", choose}, {too_many, "Петя", choose},
                 {repeated, "Петя", invalid}, {Json::array({items[0], 5}), "Петя", invalid}};
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { reserve::approve_all(l.s, c.items, c.op); }), c.message);
}

// The gateway's replies, one per call, as the drain meets them.
struct Gateway {
    std::vector<std::function<Json(const Json& args)>> replies;
    std::vector<Json> sent;
    reserve::Submit submit() {
        return [this](Store&, const Json& args) {
            sent.push_back(args);
            return replies.at(sent.size() - 1)(args);
        };
    }
};

// Repeats the operation id from the request, because drain accepts a receipt only for the
// operation it has just sent.
Json receipt(const Json& args, const char* state, const char* error = "") {
    return {{"ok", true}, {"operationId", args["operationId"]}, {"state", state}, {"error", error}};
}

TEST(ReserveDrain, StoresEachReceiptAndStopsAtTheFirstFailure) {
    Ledger l;
    l.automatic(true);
    for (int i = 0; i < 3; ++i) l.queue(l.saved());
    const Json rows = reserve::transfers(l.s);

    Gateway g;
    // A pending or conflict receipt is a proper answer and not a failure, so the pass goes on and
    // all three rows are sent. Only "applied" is translated, to the local state synced.
    g.replies = {[](const Json& a) { return receipt(a, "applied"); },
                 [](const Json& a) { return receipt(a, "pending", "В опашка."); },
                 [](const Json& a) { return receipt(a, "conflict", "Отказ."); }};
    const auto outcome = reserve::drain(l.s, g.submit());
    EXPECT_EQ(outcome.sent, 3);
    ASSERT_EQ(g.sent.size(), 3u);
    // The job that goes out is the stored payload parsed back, not one rebuilt from the sale, so
    // its content still matches the digest in the operation id.
    EXPECT_EQ(json::storage(g.sent[0]),
              json::storage(Json{{"operationId", rows[0]["id"]}, {"job", json::parse(rows[0]["payload"].get<std::string>())}}));
    const Json after = reserve::transfers(l.s);
    EXPECT_EQ(after[0]["state"], "synced");
    EXPECT_EQ(json::parse(after[0]["receipt"].get<std::string>()), receipt(g.sent[0], "applied"));
    EXPECT_EQ(after[1]["state"], "pending");
    EXPECT_EQ(after[1]["error"], "В опашка.");
    EXPECT_EQ(after[2]["state"], "conflict");
    EXPECT_EQ(after[2]["error"], "Отказ.");
    EXPECT_FALSE(operation_timing::read(l.s, rows[0]["id"].get<std::string>())["lastAttemptAtMs"].is_null());

    // Only the pending one goes again; conflicts and synced rows are never resent.
    Gateway again;
    // One scripted reply is enough: a second call would mean that a synced or conflict row was
    // being sent again.
    again.replies = {[](const Json& a) { return receipt(a, "applied"); }};
    reserve::drain(l.s, again.submit());
    ASSERT_EQ(again.sent.size(), 1u);
    EXPECT_EQ(again.sent[0]["operationId"], rows[1]["id"]);
    EXPECT_EQ(reserve::transfers(l.s)[1]["state"], "synced");
    // A later success must clear the message of the earlier attempt, or the status would go on
    // showing a problem that is over.
    EXPECT_EQ(reserve::transfers(l.s)[1]["error"], "");
}

TEST(ReserveDrain, AFailedAttemptKeepsTheRowPendingWithItsMessage) {
    const std::string bad = "Невалидна разписка за прехвърляне.";
    // Three replies arrive but cannot be accepted as receipts, and two attempts throw. "retired"
    // is a valid state for a local row but not one the gateway may report. In each case the
    // outcome at Google is not confirmed, so the row stays pending under the same operation id.
    const struct {
        const char* what;
        std::function<Json(const Json&)> reply;
        std::string error;
    } cases[] = {
        {"another operation", [](const Json&) { return Json{{"operationId", "mac_other"}, {"state", "applied"}}; }, bad},
        {"another state", [](const Json& a) { return receipt(a, "retired"); }, bad},
        {"no state", [](const Json& a) { return Json{{"operationId", a["operationId"]}}; }, bad},
        {"lost connection",
         [](const Json&) -> Json { throw GoogleConnectionError("Няма потвърдена връзка с Google. Изтекло време.", true); },
         "Няма потвърдена връзка с Google. Изтекло време."},
        {"gateway refusal", [](const Json&) -> Json { throw GoogleBusinessError("Lock timeout"); }, "Lock timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ledger l;
        l.automatic(true);
        l.queue(l.saved());
        l.queue(l.saved());
        Gateway g;
        g.replies = {c.reply};
        const auto outcome = reserve::drain(l.s, g.submit());
        EXPECT_EQ(outcome.failed, 1);
        // One failure ends the pass, so the second row is neither sent nor given an error.
        EXPECT_EQ(g.sent.size(), 1u);  // the second row waits for the next cycle
        const Json rows = reserve::transfers(l.s);
        EXPECT_EQ(rows[0]["state"], "pending");
        EXPECT_EQ(rows[0]["error"], c.error);
        // An invalid reply is not kept as a receipt; only its error message reaches the row.
        EXPECT_EQ(rows[0]["receipt"], "");
        EXPECT_EQ(rows[1]["error"], "");
    }
}

// A queued sale and the shared row the gateway would list for it.
struct Bound {
    Ledger l;
    Json sale;
    Json row;
    Bound() {
        l.automatic(true);
        sale = l.saved();
        l.queue(sale);
        row = {{"id", sale["id"]},     {"name", sale["name"]},     {"className", "А"},
               {"status", "active"},    {"created", sale["created"]}, {"employee", "Мария"},
               {"week", sale["week"]},  {"days", sale["days"]},     {"total", sale["total"]},
               {"prices", sale["prices"]}, {"googleRevision", "r1"}};
    }
    std::string id() const { return sale["id"].get<std::string>(); }
    // Binding runs inside a transaction, as in the snapshot import, so a refusal thrown half way
    // undoes whatever the binding had already written.
    bool bind(const Json& r) {
        return l.s.atomic_write([&] { return reserve::bind_import(l.s, r); });
    }
    // Marks the transfer as delivered without going through drain. The first bind in these tests
    // happens while it is still pending, which must work too: the shared row can arrive before the
    // receipt is stored.
    void synced() { l.s.db.run("UPDATE reserve_transfers SET state = 'synced'"); }
};

TEST(ReserveBind, BindsTheReviewedSaleAndRemovesItsGoogleCopy) {
    Bound b;
    // Stands for the copy an earlier snapshot import could have stored under the google-sale:
    // prefix. Binding has to remove it, or the same sale would exist twice at this till.
    Json copy = b.sale;
    copy["id"] = "google-sale:" + b.id();
    copy["source"] = "google-snapshot";
    sales::write_copy(b.l.s, copy);
    Json row = b.row;
    // A class without a number is read as first grade, and spaces and case do not count, so this
    // equals the student's grade 1 and letter А. With "2А" or "Б" the import is refused, as the
    // next test shows.
    row["className"] = " а ";  // grade 1, lower case
    EXPECT_TRUE(b.bind(row));
    const Json local = b.l.stored(b.id());
    EXPECT_EQ(local["remoteId"], b.id());
    EXPECT_EQ(local["readOnly"], true);
    EXPECT_EQ(local["transferred"], true);
    EXPECT_EQ(local["missing"], false);
    EXPECT_EQ(local["googleRevision"], "r1");
    // The first bind adds marks to a sale whose content agrees, so the revision does not move.
    EXPECT_EQ(local["revision"], 1);
    EXPECT_TRUE(b.l.stored("google-sale:" + b.id()).is_null());
    // Bound, it no longer counts among the sales never sent.
    EXPECT_EQ(b.l.count("SELECT untransferred FROM sales WHERE id = '" + b.id() + "'"), 0);
    EXPECT_TRUE(test_support::sales_out_of_step(b.l.s.db).empty());

    // An id with no transfer here is an ordinary foreign sale: the answer is false and the import
    // treats it in its usual way. A transfer in conflict gives the same answer, even for a sale
    // bound earlier.
    EXPECT_FALSE(b.bind(Json{{"id", "someone-else"}}));
    b.l.s.db.run("UPDATE reserve_transfers SET state = 'conflict'");
    EXPECT_FALSE(b.bind(b.row));
}

TEST(ReserveBind, AMismatchRefusesTheImport) {
    const std::string differs = "Прехвърлената продажба се различава от прегледаната.";
    const std::string other_class = "Класът на прехвърлената продажба се различава от прегледания.";
    const struct {
        const char* what;
        std::function<void(Json& row, Bound& b)> change;
        std::string message;
    } cases[] = {
        {"another total", [](Json& r, Bound&) { r["total"] = 999; }, differs},
        {"another name", [](Json& r, Bound&) { r["name"] = "Друг"; }, differs},
        {"cancelled", [](Json& r, Bound&) { r["status"] = "cancelled"; }, differs},
        {"no prices", [](Json& r, Bound&) { r.erase("prices"); }, differs},
        {"another class", [](Json& r, Bound&) { r["className"] = "2А"; }, other_class},
        {"another letter", [](Json& r, Bound&) { r["className"] = "Б"; }, other_class},
        {"local changed",
         [](Json&, Bound& b) {
             // The approved job holds revision 1. With 2 in the local body the sale is no longer
             // the one that was approved, so even a matching shared row must not be bound to it.
             Json body = b.sale;
             body["revision"] = 2;
             b.l.s.db.run("UPDATE sales SET body = ? WHERE id = ?", json::storage(body), b.id());
         },
         "Местният оригинал е променен след одобрението. Нужно е сверяване."},
        {"local gone", [](Json&, Bound& b) { b.l.s.db.run("DELETE FROM sales WHERE id = ?", b.id()); },
         "Липсва оригиналът на прехвърлена продажба."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bound b;
        Json row = b.row;
        c.change(row, b);
        // Taken after the case's change, since some cases alter the ledger itself; only what bind
        // does is compared.
        const std::string before = b.l.contents();
        EXPECT_EQ(refusal([&] { b.bind(row); }), c.message);
        EXPECT_EQ(b.l.contents(), before);
    }
    // An empty class is not compared.
    Bound b;
    Json row = b.row;
    row["className"] = "";
    EXPECT_TRUE(b.bind(row));
}

TEST(ReserveBind, ABoundSaleFollowsLaterSnapshotsOfTheSameIdentity) {
    Bound b;
    ASSERT_TRUE(b.bind(b.row));
    b.synced();

    // The shared row as the next snapshots list it, its time written in UTC; repeated,
    // it changes nothing.
    Json same = b.row;
    // Keeps the first 19 characters, up to the seconds, and adds milliseconds and Z. The text
    // differs while the instant is the same: 2026-01-05T11:00:00+02:00 and
    // 2026-01-05T09:00:00.000Z are one moment. Identity must be judged by the instant, not the
    // text.
    const std::string at = clock::utc_stamp(clock::parse_iso(b.sale["created"].get<std::string>())->instant());
    same["created"] = at.substr(0, 19) + ".000Z";
    ASSERT_TRUE(b.bind(same));
    const Json followed = b.l.stored(b.id());
    EXPECT_EQ(followed["created"], same["created"]);
    EXPECT_EQ(followed["className"], "А");
    EXPECT_EQ(followed["readOnly"], true);
    ASSERT_TRUE(b.bind(same));
    // The whole body is compared, revision included: snapshots repeat the same row again and
    // again, and each pass would otherwise look like a new change.
    EXPECT_EQ(json::storage(b.l.stored(b.id())), json::storage(followed));

    // A change made through Google moves the local revision on.
    Json changed = same;
    changed["status"] = "cancelled";
    changed["googleRevision"] = "r2";
    ASSERT_TRUE(b.bind(changed));
    const Json local = b.l.stored(b.id());
    // Counted from the revision after the previous bind, so the test demands exactly one step for
    // the change made through Google.
    const std::int64_t revision = followed["revision"].get<std::int64_t>() + 1;
    EXPECT_EQ(local["status"], "cancelled");
    EXPECT_EQ(local["googleRevision"], "r2");
    EXPECT_EQ(local["revision"], revision);
    // The shared row names no student, so the local link has to survive when the other fields are
    // taken over.
    EXPECT_EQ(local["student"], "p1");
    // The revision is stored both in the body and in its own column, and the two must move
    // together.
    EXPECT_EQ(b.l.count("SELECT revision FROM sales WHERE id = '" + b.id() + "'"), revision);
    EXPECT_TRUE(test_support::sales_out_of_step(b.l.s.db).empty());

    Json no_revision = changed;
    no_revision.erase("googleRevision");
    EXPECT_EQ(refusal([&] { b.bind(no_revision); }), "Липсва потвърдена Google версия на прехвърлената покупка.");
    Json later = changed;
    // A single millisecond more is already another instant, and with the same id that means a
    // different purchase. The import is refused instead of overwriting the bound sale.
    later["created"] = at.substr(0, 19) + ".001Z";
    EXPECT_EQ(refusal([&] { b.bind(later); }), "Самоличността на прехвърлената покупка се различава.");
}

TEST(RetiredOperations, RetireMonthlyValidation) {
    Ledger l;
    const std::string only_new = "Отказът е само за нова незаписана покупка.";
    const std::string invalid = "Невалидна покупка за поправка";
    // An operation or a targetSaleId marks a change to an existing sale, which gets its own
    // message. Otherwise the id must be text of 10 to 80 characters: 9 and 81 are refused while 80
    // passes below, an underscore is allowed, and a dot is not. A blank or absent operator is
    // refused as well.
    const struct {
        Json data;
        std::string message;
    } cases[] = {
        {Json::array(), only_new},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "Мария"}, {"operation", "update"}}, only_new},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "Мария"}, {"targetSaleId", "x"}}, only_new},
        {Json{{"saleId", "short_id1"}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", std::string(81, 'a')}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", "monthly.0001"}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", 1234567890}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "  "}}, invalid},
        {Json{{"saleId", "monthly_0001"}}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::storage(c.data));
        EXPECT_EQ(refusal([&] { reserve::retire_monthly(l.s, c.data); }), c.message);
    }
    // Validation comes before the table is created, so refused requests leave the schema alone.
    EXPECT_FALSE(l.s.has_table("retired_monthly"));
    EXPECT_EQ(refusal([&] {
                  reserve::retire_monthly(l.s, Json{{"saleId", std::string(80, 'a')}, {"operatorName", "Мария"}});
              }),
              "");
}

TEST(RetiredOperations, RetireMonthlyAnswers) {
    Ledger l;
    l.create_rpc_register();
    // An operation that was already carried out, with its stored result. Withdrawing it is too
    // late, so the answer is "complete" and returns that result to the caller.
    l.s.db.run("INSERT INTO rpc_operations VALUES ('done_000001', 'saveMonthlySale', '{}', '{\"ok\": true, \"n\": 3}')");
    Json monthly = l.saved();
    // One dated part of a monthly purchase. Both the id of the whole purchase and the id of this
    // part must be recognised as accepted.
    monthly["id"] = "mon_000001_2026-01-05";
    monthly["monthlyId"] = "mon_000001";
    l.s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', '2026-01-05', ?, 1)",
               monthly["id"].get<std::string>(), json::storage(monthly));

    auto retire = [&](const std::string& id, const char* note = "") {
        return reserve::retire_monthly(l.s, Json{{"saleId", id}, {"operatorName", "Мария"}, {"note", note}});
    };
    EXPECT_EQ(retire("done_000001"),
              (Json{{"ok", true}, {"saleId", "done_000001"}, {"state", "complete"}, {"result", {{"ok", true}, {"n", 3}}}}));
    EXPECT_EQ(retire("mon_000001")["state"], "accepted");
    EXPECT_EQ(retire("mon_000001_2026-01-05")["state"], "accepted");
    // "complete" and "accepted" only report what exists. Registering a withdrawal for them would
    // block an identity whose purchase was really made.
    EXPECT_FALSE(l.s.has_table("retired_monthly"));  // nothing stored

    EXPECT_EQ(retire("new_000001"), (Json{{"ok", true}, {"saleId", "new_000001"}, {"state", "retired"}}));
    EXPECT_EQ(retire("new_000001")["state"], "retired");
    // Repeating the same request is harmless, but the note belongs to the compared payload, so the
    // same id with another note is refused.
    EXPECT_EQ(refusal([&] { retire("new_000001", "друго"); }), "Повторен номер с различни данни");
    auto q = l.s.db.prepare("SELECT payload FROM retired_monthly WHERE id = 'new_000001'");
    ASSERT_TRUE(q.step());
    // The stored text has sorted keys and includes the empty note, which gives repeated requests
    // one fixed form to be compared with.
    EXPECT_EQ(q.text(0), R"({"note": "", "operatorName": "Мария", "saleId": "new_000001"})");
    EXPECT_EQ(l.count("SELECT count(*) FROM retired_monthly"), 1);
}

TEST(RetiredOperations, AssertMonthlyLive) {
    Ledger l;
    const Json form = {{"saleId", "form_000001"}, {"operatorName", "Мария"}};
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, form); }), "");
    reserve::retire_monthly(l.s, form);
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, form); }),
              "[MONTHLY_ACTION_REQUIRED] Тази заявка е оттеглена за поправка. Използвай новия запис.");
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, Json{{"saleId", "form_000002"}}); }), "");
    // Data that is not an object has no identity to look up, so it passes here; judging its form
    // is left to other checks.
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, Json::array()); }), "");
}

TEST(RetiredOperations, RetireLocalChange) {
    Ledger l;
    // Starts from a valid request and applies the given differences: a null removes the key,
    // another value replaces it. Each case below thus breaks one rule while the rest stays valid.
    auto attempt = [](Json changes) {
        Json data = {{"saleId", "change_0001"}, {"operation", "update"}, {"targetSaleId", "s1"}, {"operatorName", " Петя "}};
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null())
                data.erase(k);
            else
                data[k] = v;
        }
        return data;
    };
    const Json invalid[] = {
        Json("x"),
        attempt({{"operation", "delete"}}),
        attempt({{"operation", nullptr}}),
        attempt({{"targetSaleId", ""}}),
        attempt({{"targetSaleId", 5}}),
        attempt({{"operatorName", " "}}),
        attempt({{"saleId", "short"}}),
        attempt({{"saleId", std::string(121, 'b')}}),
        attempt({{"saleId", "change 0001"}}),
    };
    for (const Json& data : invalid) {
        SCOPED_TRACE(json::storage(data));
        EXPECT_EQ(refusal([&] { reserve::retire_local_change(l.s, data); }), "Невалиден опит за промяна.");
    }

    EXPECT_EQ(reserve::retire_local_change(l.s, attempt(Json::object())),
              (Json{{"ok", true}, {"saleId", "change_0001"}, {"state", "retired"}}));
    EXPECT_EQ(reserve::retire_local_change(l.s, attempt(Json::object()))["state"], "retired");
    // The id is already taken by an "update" withdrawal. The same id with "cancel" is a different
    // request and must not be answered as a repeat.
    EXPECT_EQ(refusal([&] { reserve::retire_local_change(l.s, attempt({{"operation", "cancel"}})); }),
              "Повторен номер с различни данни.");
    // The identical second request answered "retired" without writing another event, so retries do
    // not fill the audit history.
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'local-change-attempt-retired'"), 1);
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["target"], "s1");
    EXPECT_EQ(event["employee"], "Петя");
    EXPECT_EQ(event["after"], R"({"operationId": "change_0001"})");
    // A withdrawn change identity is also refused as a purchase.
    EXPECT_NE(refusal([&] { reserve::assert_monthly_live(l.s, Json{{"saleId", "change_0001"}}); }), "");

    l.create_rpc_register();
    // 120 characters is the longest id accepted for a change; 121 was refused above. For purchases
    // the limit is 80.
    const std::string long_id(120, 'c');
    l.s.db.run("INSERT INTO rpc_operations VALUES (?, 'changeSale', '{}', '{\"ok\": true}')", long_id);
    EXPECT_EQ(reserve::retire_local_change(l.s, attempt({{"saleId", long_id}})),
              (Json{{"ok", true}, {"saleId", long_id}, {"state", "complete"}, {"result", {{"ok", true}}}}));
    // Only change_0001 is registered. The long id was found as completed in the register of
    // operations, so its stored result is returned and no withdrawal is recorded.
    EXPECT_EQ(l.count("SELECT count(*) FROM retired_monthly"), 1);
}

}  // namespace
}  // namespace mealtix
