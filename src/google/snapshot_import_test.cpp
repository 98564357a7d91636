/*
 * Runs import_snapshot against a real SQLite file in a temporary folder and checks what an
 * accepted copy leaves behind and that a refused one leaves no trace. Small builders make sales,
 * requests and a whole copy, optionally with a manifest, and a ledger fixture imports them under a
 * fixed environment and hands back the stored snapshot or the refusal text. Refusals are judged by
 * comparing the whole database contents before and after, so a stray write in any table shows up.
 * Timing is forced rather than awaited: one test commits a second import from inside an
 * environment lookup, another kills a forked process while its transaction is open.
 */
#include "google/snapshot_import.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "google/snapshot_proof.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "ledger/trusted_clock.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using snapshot_import::ImportHooks;
using test_support::database_contents;
using test_support::refusal;
using test_support::TempFolder;

// The local synthetic mode: no shared registry applies.
const platform::Env kEnv = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});

// The name and class match the student that Ledger inserts. Only the first day has a lunch, worth
// the whole total of 360, which is also the one coupon that plan() refunds. An empty revision is
// still text, so digest() accepts it and the refusal comes from the manifest check on each row.
Json sale_row(const std::string& id, const std::string& revision = "r1") {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d == 0 ? "Обяд" : ""}, {"snack", false}});
    return Json{{"id", id},         {"name", "Иван Петров"}, {"className", "1А"},      {"status", "active"},
                {"created", "2026-12-14T08:00:00Z"}, {"employee", "Google"}, {"week", "2026-12-14"},
                {"days", days},     {"total", 360},          {"googleRevision", revision}};
}

Json request_row(const std::string& id) {
    Json r = Json::object();
    for (const char* key : {"student", "className", "coupons", "status", "totalCoupons", "refundAmount", "submittedAt"})
        r[key] = "";
    // Replaces the blank set by the loop; the other six keys stay as empty text.
    r["student"] = "Иван Петров";
    r["processed"] = false;
    r["requestId"] = id;
    return r;
}

// Carries no manifest, so the import accepts it as unverified. The two rows with an empty request
// id are there on purpose: empty ids may repeat where real ones identify a request.
Json copy_of(const std::string& exported, Json sales) {
    return Json{{"protocol", 3},
                {"exportedAt", exported},
                {"requests", Json::array({request_row("R1"), request_row("R2"), request_row(""), request_row("")})},
                {"records", Json::array()},
                {"sales", std::move(sales)},
                {"localMonthlyProofVersion", 3},
                {"localSaleChangesVersion", 1}};
}

// The same copy with the manifest that proves it whole.
Json verified(Json copy) {
    // Must equal the manifest's sourceId, or the copy is refused as coming from another set.
    copy["salesSpreadsheetId"] = "sheet-1";
    // The digest covers ids and revisions, so the sales must be final before this is built. Both
    // counts are the number of rows because sale_row sets no monthlyId and the tests give each row
    // its own id; parts sharing a monthlyId would count as one logical purchase.
    copy["salesManifest"] = Json{{"version", 1},
                                 {"scope", "entire-exported-journal"},
                                 {"sourceId", "sheet-1"},
                                 {"count", copy["sales"].size()},
                                 {"logicalCount", copy["sales"].size()},
                                 {"digest", snapshot_proof::digest(copy["sales"])}};
    return copy;
}

// Member order matters: the store opens a file inside dir, so dir is built first and destroyed
// last.
struct Ledger {
    TempFolder dir;
    Store store{dir.path / "tixel.sqlite"};
    Ledger() {
        Bridge::initialize(store);
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
    }
    Json import(const Json& copy, const ImportHooks& hooks = {}) {
        return snapshot_import::import_snapshot(store, copy, kEnv, hooks);
    }
    std::string refused(const Json& copy) {
        return refusal([&] { import(copy); });
    }
};

TEST(SnapshotImport, AFirstCopyIsStoredInItsShapeWithItsSalesAndTheTrustedClock) {
    Ledger l;
    // Makes R2 a known local request before the import, so that one copy shows both outcomes: R1
    // is stored as google:R1, R2 as it came.
    l.store.db.run("INSERT INTO requests(id, body) VALUES ('R2', ?)", json::storage(Json{{"id", "R2"}}));
    google_cache::initialize(l.store);
    // Seeded so that the empty error read after the import proves that a success clears the old
    // one.
    google_cache::record_error(l.store, "Стара грешка.");
    // The expectations inside the hook check nothing if it is not called, so the call itself is
    // recorded.
    bool reconciled = false;
    ImportHooks hooks;
    hooks.reconcile_sale_changes = [&](Store& s, const Json& sales) {
        EXPECT_FALSE(s.db.in_transaction()) << "after the commit";
        EXPECT_EQ(sales.size(), 2u);
        reconciled = true;
    };

    const Json stored = l.import(copy_of("2026-12-18T10:00:00Z", Json::array({sale_row("g1"), sale_row("g2")})), hooks);
    EXPECT_TRUE(reconciled);
    // The returned object is exactly what was stored, down to the order of its keys, so a caller
    // need not read it back.
    EXPECT_EQ(google_cache::stored_text(l.store), json::storage(stored));
    EXPECT_EQ(google_cache::stored_error(l.store), "");

    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    // Compares order as well as names. Keys that the copy did not send are present too, while
    // protocol and exportedAt are gone; the export time lives on as lastSuccess.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "formDelivery", "reportAuthRevision", "reportAuthConfigured", "refundAttemptRetirementVersion",
                        "requestArchiveVersion", "requestArchives", "transferRetirementVersion", "salesProof",
                        "googleWeekStart", "localSaleChangesVersion", "localMonthlyChangesVersion",
                        "localMonthlyProofVersion", "reliability", "manualRequestsVersion",
                        "refundCancellationVersion", "decisionsVersion", "settlementVersion", "refundPaymentVersion",
                        "reserveSalesImportVersion", "requests", "records", "sales", "lastSuccess"}));
    // Without a manifest the proof stops early and holds only a state, a message and the number of
    // rows received.
    EXPECT_EQ(json::storage(stored["salesProof"]),
              R"({"state": "unverified", "message": "Копие получено · пълнотата не е потвърдена", "received": 2})");
    // The copy announced 3; the stored value is 1, so this field is not passed through as
    // received.
    EXPECT_EQ(stored["localMonthlyProofVersion"], 1);
    EXPECT_EQ(stored["localSaleChangesVersion"], 1);
    EXPECT_EQ(stored["reportAuthConfigured"], false);
    EXPECT_EQ(stored["googleWeekStart"], "");
    EXPECT_EQ(stored["lastSuccess"], "2026-12-18T10:00:00Z");
    EXPECT_EQ(stored["requests"][0]["requestId"], "google:R1");
    EXPECT_EQ(stored["requests"][1]["requestId"], "R2") << "a local request keeps its bare id";
    EXPECT_EQ(stored["requests"][2]["requestId"], "") << "empty ids may repeat";

    EXPECT_EQ(sales::find(l.store, "google-sale:g2")["remoteId"], "g2");
    // Asserted first because the next line dereferences it.
    ASSERT_TRUE(trusted_clock::confirmed(l.store));
    // 10:00 UTC is 12:00 in Sofia in December, so the date is the same in both.
    EXPECT_EQ(trusted_clock::confirmed(l.store)->sofia_date, "2026-12-18");

    // A copy without exportedAt is dated by this computer.
    const Json undated = l.import(copy_of("", Json::array({sale_row("g1"), sale_row("g2")})));
    // The computer's time changes from run to run, so only its form is checked. The offset matters
    // because a copy's time without one is refused as invalid.
    const auto dated = clock::parse_iso(undated["lastSuccess"].get<std::string>());
    ASSERT_TRUE(dated && dated->offset) << undated["lastSuccess"];
}

TEST(SnapshotImport, TheCopyOnlyMovesForwardAndARefusalChangesNothing) {
    Ledger l;
    // 10:00 at +02:00 is 08:00 UTC. The refused times 09:59:59+02:00 and 07:59:59Z are both one
    // second earlier, while 08:00:00Z at the end is the same instant and passes although its text
    // sorts lower. Times are compared as instants, not as text.
    l.import(copy_of("2026-12-18T10:00:00+02:00", Json::array({sale_row("g1"), sale_row("g2")})));
    const std::string before = database_contents(l.store.db);

    Json bad_reliability = copy_of("2026-12-18T10:00:00+02:00", Json::array({sale_row("g1"), sale_row("g2")}));
    bad_reliability["reliability"] = Json{{"pending", "x"}};
    Json bad_records = copy_of("2026-12-18T10:00:00+02:00", Json::array({sale_row("g1"), sale_row("g2")}));
    bad_records["records"] = Json::object();
    Json old_protocol = copy_of("2026-12-18T10:00:00+02:00", Json::array({sale_row("g1"), sale_row("g2")}));
    old_protocol["protocol"] = 2;
    // Each case breaks one rule and is otherwise acceptable. The copy with only g2 is a day newer
    // and still refused, because g1 is already known; 11:00:00 is refused for its missing offset,
    // not for its age.
    const struct {
        Json copy;
        const char* message;
    } cases[] = {
        {old_protocol, "Нужна е версия 0.5 на Google копието."},
        {copy_of("2026-12-18T09:59:59+02:00", Json::array({sale_row("g1"), sale_row("g2")})),
         "Получено е по-старо Google копие. Запазените данни остават."},
        {copy_of("2026-12-18T07:59:59Z", Json::array({sale_row("g1"), sale_row("g2")})),
         "Получено е по-старо Google копие. Запазените данни остават."},
        {copy_of("2026-12-18T11:00:00", Json::array({sale_row("g1"), sale_row("g2")})),
         "Невалиден час на Google копието."},
        {copy_of("утре", Json::array({sale_row("g1"), sale_row("g2")})), "Невалиден час на Google копието."},
        {copy_of("2026-12-19T10:00:00Z", Json::array({sale_row("g2")})),
         "Непълно Google копие: липсват познати покупки. Последните данни са запазени."},
        {bad_reliability, "Невалидно състояние на Google."},
        {bad_records, "Невалиден отчет на връщанията от Google."},
        {verified(copy_of("2026-12-19T10:00:00Z", Json::array({sale_row("g1"), sale_row("g2", "")}))),
         "Непълно или променено Google копие. Последните проверени данни са запазени."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(l.refused(c.copy), c.message);
        // Also what lets the cases share one ledger: each starts from the same untouched state.
        EXPECT_EQ(database_contents(l.store.db), before);
    }
    // The same instant is no older copy.
    EXPECT_EQ(l.import(copy_of("2026-12-18T08:00:00Z", Json::array({sale_row("g1"), sale_row("g2")})))["lastSuccess"],
              "2026-12-18T08:00:00Z");
}

TEST(SnapshotImport, AVerifiedCopyIsProvedAgainstTheLedgerInsideTheTransaction) {
    Ledger l;
    const Json first = l.import(verified(copy_of("2026-12-18T10:00:00Z", Json::array({sale_row("g1")}))));
    EXPECT_EQ(first["salesProof"]["state"], "verified");
    EXPECT_EQ(first["salesProof"]["received"], 1);
    // The manifest proof does not set this member; the import adds it when it stores the copy.
    EXPECT_FALSE(first["salesProof"].value("storedAt", "").empty());

    // A transferred local sale claims the same shared id as the copy: the import binds
    // the rows, the proof fails, and all of it is rolled back.
    Json claimed = sale_row("local-1");
    claimed["student"] = "p1";
    // Not the source of a Google copy, so the local proof picks this row up only through its
    // transferred flag.
    claimed["source"] = "Каса 1";
    claimed["revision"] = 1;
    // A non-empty remoteId replaces the row's own id as the key in the local proof. This row and
    // the imported google-sale:g2 therefore both count as g2, and the second one read is refused
    // as a repeat.
    claimed["remoteId"] = "g2";
    // Has to be the JSON value true; the proof's query tests the type, so 1 or a text would leave
    // the row out.
    claimed["transferred"] = true;
    l.store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES ('local-1', 'p1', '2026-12-14', ?, 1)",
                   json::storage(claimed));
    // Taken after the row above is inserted, so that only the import's own writes can make a
    // difference.
    const std::string before = database_contents(l.store.db);
    EXPECT_EQ(l.refused(verified(copy_of("2026-12-19T10:00:00Z", Json::array({sale_row("g1"), sale_row("g2")})))),
              "Повторена местна Google покупка.");
    EXPECT_EQ(database_contents(l.store.db), before);
    EXPECT_FALSE(sales::find(l.store, "google-sale:g2").is_object());
}

TEST(SnapshotImport, ChecksAgainstTheStoredCopyHoldForTheOneStoredAtCommit) {
    // Another import (the worker's, beside an exchange file's) commits after this one's
    // checks and before its transaction: the last check before the transaction is the
    // shared registry's, which reads the environment.
    const struct {
        // The copy under test is from 11:00 with g1 and g2 and passes the first checks against the
        // stored 10:00 copy with g1. Once the 12:00 copy is in, it is the older one; once the
        // 10:30 copy is in, it is newer but lacks g9.
        Json newer;
        const char* message;
    } cases[] = {
        {copy_of("2026-12-18T12:00:00Z", Json::array({sale_row("g1")})),
         "Получено е по-старо Google копие. Запазените данни остават."},
        {copy_of("2026-12-18T10:30:00Z", Json::array({sale_row("g1"), sale_row("g9")})),
         "Непълно Google копие: липсват познати покупки. Последните данни са запазени."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Ledger l;
        l.import(copy_of("2026-12-18T10:00:00Z", Json::array({sale_row("g1")})));
        bool raced = false;
        // The flag is set before the nested import, so later lookups pass straight through. The
        // nested import gets kEnv and not this function, so it cannot start another race.
        const platform::Env racing = [&](const std::string& name) -> std::optional<std::string> {
            if (!raced) {
                raced = true;
                // A second connection to the same file, as another worker would have. Its commit
                // can succeed only while the outer import does not yet hold SQLite's write lock.
                Store worker(l.store.path);
                snapshot_import::import_snapshot(worker, c.newer, kEnv);
            }
            return kEnv(name);
        };
        EXPECT_EQ(refusal([&] {
                      snapshot_import::import_snapshot(
                          l.store, copy_of("2026-12-18T11:00:00Z", Json::array({sale_row("g1"), sale_row("g2")})),
                          racing);
                  }),
                  c.message);
        EXPECT_TRUE(raced);
        EXPECT_EQ(google_cache::stored_snapshot(l.store)->at("lastSuccess"), c.newer["exportedAt"]);
        EXPECT_FALSE(sales::find(l.store, "google-sale:g2").is_object());
    }
}

// A refund queue in memory, as the refunds will keep it in their table.
struct Queue {
    std::vector<Json> open;
    std::vector<Json> saved;
    std::vector<std::string> conflicts;
    bool settles = false;

    // The hooks capture this, so the Queue must outlive the import that uses them.
    ImportHooks hooks() {
        ImportHooks h;
        h.refund_queue.refunds = [this](Store& s) {
            EXPECT_TRUE(s.db.in_transaction());
            // Hands out a copy; the import's changes are seen only in the records passed to save,
            // never in open.
            return Json(open);
        };
        h.refund_queue.save = [this](Store&, const Json& refund) { saved.push_back(refund); };
        h.refund_queue.conflict = [this](Store&, Json& refund, const std::string& message, const Json&) {
            conflicts.push_back(message);
            // The refund comes by reference, so the mark written here is still on the record when
            // it is saved.
            refund["paymentConflict"] = message;
        };
        h.refund_queue.reconcile = [this](Store&, Json&, const Json&) { return settles; };
        return h;
    }
};

// The single coupon carries the whole amount, so another cents value changes both the coupon and
// the total and makes the plan differ.
Json plan(const std::string& request, std::int64_t cents = 360) {
    return Json{{"requestId", request},
                {"student", "Иван Петров"},
                {"className", "1А"},
                {"coupons", Json::array({Json{{"saleId", "g1"},
                                              {"date", "2026-12-14"},
                                              {"type", "Обяд"},
                                              {"dayIndex", 0},
                                              {"cents", cents},
                                              {"origin", "google"}}})},
                {"cents", cents}};
}

TEST(SnapshotImport, OpenRefundsFollowTheirSharedRecords) {
    Json paid = plan("P");
    paid["paidAt"] = "2026-12-18T09:00:00Z";
    paid["paidBy"] = "Мария";
    Json cancelled = plan("C");
    cancelled["cancelled"] = true;
    cancelled["cancellation"] = Json{{"reason", "грешка"}, {"operator", "Мария"}, {"cancelledAt", "2026-12-18"}};
    Json copy = copy_of("2026-12-18T10:00:00Z", Json::array({sale_row("g1")}));
    // D, L and V are shared at 450 against local plans of 360, so they disagree; P, C and U agree.
    // S has no local refund, and the local N has no shared record.
    copy["records"] = Json::array({plan("D", 450), plan("L", 450), plan("V", 450), paid, cancelled, plan("U"), plan("S")});

    auto refund = [](Json p, Json extra = Json::object()) {
        Json r = Json{{"plan", std::move(p)}, {"syncStatus", "pending"}, {"error", "стара"}};
        for (const auto& [key, value] : extra.items()) r[key] = value;
        return r;
    };
    Queue q;
    // This order fixes the indices checked below: D, L, V, P, C and U are saved as 0 to 5, and N
    // is skipped.
    q.open = {refund(plan("D")),
              refund(plan("L")),  // another plan after a local payout (below)
              refund(plan("V"), {{"paymentOperationId", "pay-1"}, {"paymentReviewedAt", "2026-12-18"}}),
              refund(plan("P"), {{"paymentPending", true}, {"paidBy", ""}}),
              refund(plan("C"), {{"cancellationPending", true}, {"paymentPending", true}}),
              refund(plan("U"), {{"paymentPending", true}, {"paidBy", "чака"}}),
              refund(plan("N"))};
    // The operation id marks a payout made locally. With it, the differing plan of L also reaches
    // the conflict hook, while D, which has none, only gets the conflict status.
    q.open[1]["paymentOperationId"] = "pay-2";
    Ledger l;
    l.import(copy, q.hooks());

    ASSERT_EQ(q.saved.size(), 6u) << "a refund without a shared record is left alone";
    EXPECT_EQ(q.saved[0]["syncStatus"], "conflict");
    EXPECT_EQ(q.saved[0]["error"], "Финансовият план от Google се различава. Нужно е сверяване.");
    EXPECT_EQ(q.conflicts, std::vector<std::string>{"Финансовият план от Google се различава след местното изплащане."});
    EXPECT_EQ(q.saved[1]["paymentConflict"], q.conflicts[0]);
    EXPECT_FALSE(q.saved[2].contains("paymentConflict")) << "a reviewed payout is not raised again";
    EXPECT_EQ(q.saved[3]["syncStatus"], "synced");
    // A matching plan clears the old error along with setting the status.
    EXPECT_EQ(q.saved[3]["error"], "");
    EXPECT_EQ(q.saved[3]["paidAt"], "2026-12-18T09:00:00Z");
    EXPECT_EQ(q.saved[3]["paidBy"], "Мария");
    // The shared record has a paidAt, so the payout is no longer pending and the payer comes from
    // that record.
    EXPECT_EQ(q.saved[3]["paymentPending"], false);
    EXPECT_EQ(q.saved[4]["plan"]["cancelled"], true);
    EXPECT_EQ(q.saved[4]["plan"]["cancellation"]["reason"], "грешка");
    EXPECT_EQ(q.saved[4]["cancellationPending"], false);
    EXPECT_EQ(q.saved[4]["paymentPending"], false);
    EXPECT_EQ(q.saved[5]["paidAt"], "");
    EXPECT_EQ(q.saved[5]["paidBy"], "чака") << "an unpaid pending payout keeps its payer";
    EXPECT_EQ(q.saved[5]["paymentPending"], true);

    // A settled payout receipt leaves the rest to the payout's own reconcile.
    Queue settled;
    settled.settles = true;
    // The shared record of P has a payment date and payer, but since reconcile reports the payment
    // as settled they are not copied onto the refund.
    settled.open = {refund(plan("P"), {{"paymentPending", true}})};
    Json later = copy;
    later["exportedAt"] = "2026-12-18T11:00:00Z";
    l.import(later, settled.hooks());
    ASSERT_EQ(settled.saved.size(), 1u);
    EXPECT_EQ(settled.saved[0]["syncStatus"], "synced");
    EXPECT_FALSE(settled.saved[0].contains("paidAt"));
}

TEST(SnapshotImport, AProcessKilledInsideTheImportLeavesThePreviousCopyAndTheLedger) {
    Ledger l;
    l.import(copy_of("2026-12-18T10:00:00Z", Json::array({sale_row("g1")})));
    const std::string before = database_contents(l.store.db);

    // The child writes one byte once its transaction holds the new sales, so the kill lands at a
    // known point without any sleeping.
    int signal_pipe[2];
    ASSERT_EQ(::pipe(signal_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends only by _exit or by the kill, so the destructors of the inherited ledger do
    // not run in it and the parent's folder stays in place.
    if (child == 0) {
        ::close(signal_pipe[0]);
        // Opens its own connection because a SQLite connection must not be used across a fork.
        Store store(l.store.path);
        ImportHooks hooks;
        // Inside the transaction, after the sales were written: tell the parent, then wait.
        hooks.refund_queue.refunds = [&](Store&) {
            const char ready = 1;
            if (::write(signal_pipe[1], &ready, 1) != 1) ::_exit(2);
            // pause returns after a handled signal, hence the loop. The return below is not
            // reached but gives the lambda its Json result type.
            for (;;) ::pause();
            return Json::array();
        };
        // One changed revision of a stored sale and 198 new ones, g2 to g199, so both updates and
        // inserts are uncommitted when the process dies.
        Json rows = Json::array({sale_row("g1", "r2")});
        for (int i = 2; i < 200; ++i) rows.push_back(sale_row("g" + std::to_string(i)));
        try {
            snapshot_import::import_snapshot(store, copy_of("2026-12-18T11:00:00Z", rows), kEnv, hooks);
        } catch (...) {
        }
        ::_exit(3);
    }
    ::close(signal_pipe[1]);
    char ready = 0;
    // Waits for the byte or for the end of the pipe. The parent closed its own write end first;
    // otherwise a child that died early would leave this read waiting forever.
    ASSERT_EQ(::read(signal_pipe[0], &ready, 1), 1);
    ::close(signal_pipe[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out exit code 3, which would mean that the import finished or threw before the kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A fresh connection sees the file as the next start would, with SQLite discarding what the
    // killed transaction left behind.
    Store reopened(l.store.path);
    EXPECT_EQ(reopened.db.integrity_check(), "ok");
    EXPECT_EQ(database_contents(reopened.db), before);
    EXPECT_EQ(google_cache::stored_snapshot(reopened)->at("lastSuccess"), "2026-12-18T10:00:00Z");
}

}  // namespace
}  // namespace mealtix
