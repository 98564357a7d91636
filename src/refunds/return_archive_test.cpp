/*
 * Tests the archive queue against a ledger with one processed and one open request. The cases
 * follow a change through its life: refused or queued by submit(), proved by a receipt, then
 * dismissed or shown as applied. Receipts are written straight into the table, so no gateway or
 * drain() is involved. archive_of() reads the result through the real request view, which covers
 * the merging of cached entries and local operations as well.
 */
#include "refunds/return_archive.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "refunds/recovery_operations.hpp"
#include "refunds/refund_requests.hpp"
#include "testing/fixtures.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::Ledger;
namespace ra = return_archive;

// Builds a complete archive entry with every member filled, so that a test can spoil one of them
// and know what caused the refusal.
Json entry(const char* request, int revision, bool archived, const char* operation = "op-earlier-01") {
    return Json{{"requestId", request}, {"revision", revision},         {"archived", archived},
                {"operator", "Мария"},  {"note", "приключено"},         {"at", "2026-03-03T10:00:00+02:00"},
                {"operationId", operation}};
}

// A processed local request r-done, an open one r-open, and the shared archive that
// holds r-done at revision 2.
struct ArchiveLedger : Ledger {
    // The table is created first because submit() inserts into it. The shared entry at revision 2
    // is what makes change(), with its default revision 2, acceptable.
    ArchiveLedger() {
        ra::initialize(store);
        store.settings(Json{{"tillName", "Каса 1"}});
        // The setting holds JSON text, hence the inner quotes: the value is the string dev-1.
        store.db.run("UPDATE settings SET value = '\"dev-1\"' WHERE key = 'device'");
        local_request("r-done", {{"2026-03-02", "Обяд"}}, "processed");
        local_request("r-open", {{"2026-03-02", "Обяд"}});
        share(Json::array({entry("r-done", 2, false)}));
    }
    // Replaces the cached snapshot. Passing version 0 stands for a Google copy without archive
    // support.
    void share(const Json& archives, int version = 1) {
        snapshot(Json::array(), Json::array(),
                 Json{{"requestArchiveVersion", version}, {"requestArchives", archives}});
    }
    Json archive_of(const std::string& id) {
        for (const Json& row : refund_requests::request_rows(store, *google_cache::stored_snapshot(store)))
            if (row["requestId"] == id) return row["archive"];
        // "absent" means the view has no such request, which keeps it apart from null, the archive
        // of a request that has none.
        return "absent";
    }
    std::int64_t operations() { return count("SELECT count(*) FROM request_archive_operations"); }
};

// The production view is used rather than a stub, so submit() sees rows with their archive already
// attached.
const ra::View view = refund_requests::request_rows;

// A valid change to r-done by default; the tests vary one argument at a time to reach one
// particular rule.
Json change(const char* id = "op-archive-1", const char* request = "r-done", Json revision = 2, bool archived = true) {
    return Json{{"operationId", id}, {"requestId", request}, {"expectedRevision", revision},
                {"archived", archived}, {"operator", "Мария"}, {"note", "платено"}};
}

// Each case breaks one rule of an otherwise valid change and expects that rule's message. The
// length cases sit one past the limit: 128 characters for a request id and 1001 for a note.
TEST(ReturnArchive, SubmitRefusesAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<Json()> data;
        std::function<void(ArchiveLedger&)> setup;
        const char* message;
    };
    const auto with = [](const char* key, Json value) {
        // Captured by copy, because the returned function runs after the call to with() has ended.
        return [=] {
            Json d = change();
            d[key] = value;
            return d;
        };
    };
    const auto nothing = [](ArchiveLedger&) {};
    const Case cases[] = {
        {"a short operation id", with("operationId", "op-1"), nothing, "Невалидно архивиране."},
        {"an empty request id", with("requestId", ""), nothing, "Невалидно архивиране."},
        {"a request id of 128 characters", with("requestId", std::string(128, 'r')), nothing, "Невалидно архивиране."},
        {"a boolean revision", with("expectedRevision", true), nothing, "Невалидно архивиране."},
        {"a negative revision", with("expectedRevision", -1), nothing, "Невалидно архивиране."},
        {"archived as text", with("archived", "да"), nothing, "Невалидно архивиране."},
        {"a blank operator", with("operator", "  "), nothing, "Задай служител и причина."},
        {"a note of 1001 characters", with("note", std::string(1001, 'n')), nothing, "Задай служител и причина."},
        {"no shared archive", [] { return change(); }, [](ArchiveLedger& l) { l.share(Json::array(), 0); },
         "Обнови Google копието с поддръжка на общ архив."},
        {"an unprocessed request", [] { return change("op-archive-1", "r-open", 0); }, nothing,
         "Архивират се само обработени заявления."},
        {"an unknown request", [] { return change("op-archive-1", "r-none", 0); }, nothing,
         "Архивират се само обработени заявления."},
        {"revision 0 over revision 2", with("expectedRevision", 0), nothing, "Архивът е променен. Обнови заявлението."},
        {"revision 3 over revision 2", with("expectedRevision", 3), nothing, "Архивът е променен. Обнови заявлението."},
    };
    for (const Case& c : cases) {
        // A fresh ledger for each case, so no row or event from an earlier one can affect the
        // counts.
        ArchiveLedger l;
        c.setup(l);
        // Counted after the setup, which may log events of its own; the comparison below then sees
        // just what submit() adds.
        const std::int64_t events = l.count("SELECT count(*) FROM events");
        EXPECT_EQ(test_support::refusal([&] { ra::submit(l.store, c.data(), view); }), c.message) << c.name;
        EXPECT_EQ(l.operations(), 0) << c.name;
        EXPECT_EQ(l.count("SELECT count(*) FROM events"), events) << c.name;
    }
}

// Covers the three ways a second call can meet an existing row: the same id with the same data,
// the same id with other data, and a new id for the same request.
TEST(ReturnArchive, SubmitQueuesOneOpenChangePerRequest) {
    ArchiveLedger l;
    EXPECT_EQ(ra::submit(l.store, change(), view), Json({{"ok", true}, {"operationId", "op-archive-1"}, {"state", "pending"}}));
    // The same call again answers its state; other data under the id is refused.
    EXPECT_EQ(ra::submit(l.store, change(), view)["state"], "pending");
    // Only the archived flag differs, which is enough to change the stored text and have the id
    // refused.
    EXPECT_EQ(test_support::refusal([&] { ra::submit(l.store, change("op-archive-1", "r-done", 2, false), view); }),
              "Повторен номер с различни данни.");
    EXPECT_EQ(test_support::refusal([&] { ra::submit(l.store, change("op-archive-2"), view); }),
              "Заявлението има чакащо архивиране или конфликт. Прегледай го.");
    // Four calls leave one row: the repeat was answered from it and the other two were refused.
    EXPECT_EQ(l.operations(), 1);
    EXPECT_TRUE(ra::pending(l.store));

    const Json row = ra::rows(l.store)[0];
    // The body is compared as sorted text, since that text is what a repeated call is matched
    // against. The device and till name come from the ledger's settings, not from change().
    EXPECT_EQ(row["body"], json::sorted(Json{{"archived", true},
                                            {"deviceId", "dev-1"},
                                            {"expectedRevision", 2},
                                            {"note", "платено"},
                                            {"operationId", "op-archive-1"},
                                            {"operator", "Мария"},
                                            {"requestId", "r-done"},
                                            {"tillName", "Каса 1"}}));
    EXPECT_EQ(row["receipt"], "");
    // The event is filed under the request, not the operation, and its "before" value is the JSON
    // text null.
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'request-archive-requested' AND target = 'r-done' "
                      "AND employee = 'Мария' AND before = 'null'"),
              1);

    // The pending change is the request's archive state, over the older cached entry.
    const Json state = l.archive_of("r-done");
    EXPECT_EQ(state["archived"], true);
    // Still 2, the revision the change was made over. A revision of 3 would exist only after the
    // gateway applied it.
    EXPECT_EQ(state["revision"], 2);
    EXPECT_EQ(state["syncStatus"], "pending");
    EXPECT_EQ(state["receipt"], Json::object());
    // The change to r-done must not spill over to another request, which keeps a null archive.
    EXPECT_EQ(l.archive_of("r-open"), Json());
}

// The stored body expects revision 2, so the accepted entry has revision 3. The other replies each
// differ from it in one respect, and a reply that is merely close must be refused.
TEST(ReturnArchive, ReceiptsMustProveTheChangeThatWasAsked) {
    ArchiveLedger l;
    ra::submit(l.store, change(), view);
    // Parsed from the stored row, so the receipts are checked against the body that would really
    // be sent.
    const Json body = json::parse(ra::rows(l.store)[0]["body"].get<std::string>());
    const Json applied = {{"operationId", "op-archive-1"},
                          {"state", "applied"},
                          {"archive", entry("r-done", 3, true, "op-archive-1")}};
    // Spoils one member of the entry and leaves the rest right. The numeric note is caught by the
    // entry validation alone, since verify_receipt() does not compare notes itself.
    const auto altered = [&](const char* key, Json value) {
        Json r = applied;
        r["archive"][key] = value;
        return r;
    };
    struct Case {
        const char* name;
        Json reply;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"applied", applied, nullptr},
        {"a refusal", {{"operationId", "op-archive-1"}, {"state", "conflict"}, {"error", "Архивът е променен."}}, nullptr},
        {"another operation", {{"operationId", "op-other-1"}, {"state", "conflict"}}, "Няма валидно потвърждение за архива."},
        {"still pending", {{"operationId", "op-archive-1"}, {"state", "pending"}}, "Няма валидно потвърждение за архива."},
        {"applied without an entry", {{"operationId", "op-archive-1"}, {"state", "applied"}},
         "Потвърден е различен архивен запис."},
        {"revision + 2", altered("revision", 4), "Потвърден е различен архивен запис."},
        {"the old revision", altered("revision", 2), "Потвърден е различен архивен запис."},
        {"another request", altered("requestId", "r-open"), "Потвърден е различен архивен запис."},
        {"the other value", altered("archived", false), "Потвърден е различен архивен запис."},
        {"another operation's entry", altered("operationId", "op-other-1"), "Потвърден е различен архивен запис."},
        {"an entry without its note", altered("note", 5), "Потвърден е различен архивен запис."},
    };
    for (const Case& c : cases) {
        const std::string got = test_support::refusal([&] { ra::verify_receipt(body, c.reply); });
        // An accepted reply gives an empty refusal text, which is why nullptr is compared as "".
        EXPECT_EQ(got, c.message ? c.message : "") << c.name;
    }
}

// Puts an outcome in place without a delivery. The update has no WHERE clause and so touches every
// row; the tests that call it have a single operation at that point.
void store_receipt(ArchiveLedger& l, const char* state, const Json& receipt) {
    l.store.db.run("UPDATE request_archive_operations SET state = ?, receipt = ?", std::string(state),
                   json::storage(receipt));
}

// Walks one operation from pending to conflict to dismissed, and checks at each stage what
// dismissal, the recovery overview and a new change make of it.
TEST(ReturnArchive, ARefusedChangeStaysUntilDismissedThenANewOneCanBeMade) {
    ArchiveLedger l;
    ra::submit(l.store, change(), view);
    // A pending change may still be applied by the gateway, so it cannot be dismissed yet.
    EXPECT_EQ(test_support::refusal([&] { ra::dismiss(l.store, "op-archive-1"); }), "Няма доказано отказано архивиране.");
    EXPECT_EQ(recovery_operations::overview(l.store)[0]["label"], "Резултатът се проверява");

    // The row is in conflict, but its receipt names another operation, so it proves nothing about
    // this one.
    store_receipt(l, "conflict", Json{{"operationId", "op-other-1"}, {"state", "conflict"}});
    EXPECT_EQ(test_support::refusal([&] { ra::dismiss(l.store, "op-archive-1"); }), "Няма потвърден отказ.");

    const Json refusal = {{"operationId", "op-archive-1"}, {"state", "conflict"}, {"error", "Архивът е променен."}};
    store_receipt(l, "conflict", refusal);
    // A conflict is no longer waiting for delivery, although it still blocks a new change further
    // down.
    EXPECT_FALSE(ra::pending(l.store));
    const Json item = recovery_operations::overview(l.store)[0];
    EXPECT_EQ(item["kind"], "archive");
    EXPECT_EQ(item["saleId"], "archive:op-archive-1");
    EXPECT_EQ(item["state"], "conflict");
    // The label is the error text from the receipt, in place of the general one shown while the
    // row was pending.
    EXPECT_EQ(item["label"], "Архивът е променен.");
    EXPECT_EQ(item["operator"], "Мария");
    EXPECT_EQ(item["tillName"], "Каса 1");
    EXPECT_EQ(l.archive_of("r-done")["syncStatus"], "conflict");
    EXPECT_EQ(l.archive_of("r-done")["receipt"], refusal);
    EXPECT_EQ(test_support::refusal([&] { ra::submit(l.store, change("op-archive-2"), view); }),
              "Заявлението има чакащо архивиране или конфликт. Прегледай го.");

    EXPECT_EQ(ra::dismiss(l.store, "op-archive-1"), Json({{"ok", true}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'request-archive-dismissed' AND target = 'r-done'"), 1);
    EXPECT_TRUE(recovery_operations::overview(l.store).empty());
    // With the operation dismissed, the cached entry shows through again, unchanged at revision 2.
    EXPECT_EQ(l.archive_of("r-done"), entry("r-done", 2, false));
    // The new change can therefore expect revision 2 as well, but it needs a new id, because the
    // dismissed row keeps its own.
    EXPECT_EQ(ra::submit(l.store, change("op-archive-2"), view)["state"], "pending");
}

// The cached snapshot still has revision 2 when the receipt brings 3, so the receipt is shown. An
// applied operation also leaves the recovery overview without any dismissal.
TEST(ReturnArchive, AnAppliedReceiptIsKnownUntilTheSnapshotCatchesUp) {
    ArchiveLedger l;
    ra::submit(l.store, change(), view);
    const Json newer = entry("r-done", 3, true, "op-archive-1");
    store_receipt(l, "applied", Json{{"operationId", "op-archive-1"}, {"state", "applied"}, {"archive", newer}});
    EXPECT_EQ(l.archive_of("r-done"), newer);
    EXPECT_TRUE(recovery_operations::overview(l.store).empty());
    // A later snapshot with a still newer entry wins.
    l.share(Json::array({entry("r-done", 4, false, "op-elsewhere-1")}));
    // Revision 4 from the snapshot beats the 3 in the receipt, though the applied row is still in
    // the table.
    EXPECT_EQ(l.archive_of("r-done")["revision"], 4);
}

}  // namespace
}  // namespace mealtix
