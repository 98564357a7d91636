/*
 * Runs changes of a Google sale through their whole life against a real store in a temporary
 * folder: preview, submit, reply checks, dismissal, withdrawal and reconcile. Each test builds its
 * own Ledger holding one imported sale, takes a preview of it and turns that preview into a
 * request, because submit compares the two. Nothing is sent: the queue gets a null connection and
 * its replies are JSON built by hand. Where sending would have moved a row on, the test sets the
 * state with SQL.
 */
#include "google/google_sale_changes.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "google/google_cache.hpp"
#include "google/google_sales.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sale_followups.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;
using test_support::TempFolder;

// The import gives the row g1 this prefixed local id, since no copy is stored under plain g1.
constexpr const char* kSale = "google-sale:g1";

// One lunch on the first of five days. The history is a parameter because reconcile looks there
// for the operations that Google has carried out.
Json google_row(const Json& history = Json::array()) {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d == 0 ? "Обяд" : ""}, {"snack", false}});
    return Json{{"id", "g1"},       {"name", "Иван Петров"},   {"className", "А"},     {"status", "active"},
                {"created", "2026-12-14T08:00:00.000Z"}, {"employee", "Google"}, {"week", "2026-12-14"},
                {"days", days},     {"total", 360},           {"googleRevision", "r1"}, {"changeHistory", history}};
}

// The folder is declared before the store, so it exists when the database opens and is removed
// only after the store is closed.
struct Ledger {
    TempFolder dir;
    Store store{dir.path / "tixel.sqlite"};
    Ledger(const Json& records = Json::array()) {
        google_cache::initialize(store);
        // The pupil carries the name and letter of google_row, so the imported sale has somebody
        // to belong to.
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
        // The sale and the snapshot appear together. The import opens an atomic write of its own,
        // which here runs nested in this one.
        store.atomic_write([&] {
            google_sales::import_sales(store, Json::array({google_row()}));
            google_cache::replace_snapshot(store, Json{{"localSaleChangesVersion", 1}, {"records", records}});
        });
    }
    // A row that does not exist gives an empty text, so a wrong id fails the comparison instead of
    // throwing.
    std::string state(const std::string& id) {
        auto q = store.db.prepare("SELECT state FROM google_sale_operations WHERE id = ?");
        q.bind(1, id);
        return q.step() ? q.text(0) : "";
    }
};

// A cancellation prepared from the preview, as the page sends it.
Json request(const Json& preview, const std::string& id, const std::string& local = kSale) {
    // Target, revision, week and prices are copied from the preview, so an untouched request
    // agrees with its own context. Tests then spoil one member at a time.
    Json payload = {{"saleId", id},
                    {"targetSaleId", preview["sale"]["saleId"]},
                    {"expectedRevision", preview["sale"]["revision"]},
                    {"weekStart", preview["config"]["weekStart"]},
                    {"operation", "cancel"},
                    {"localSnapshot", true},
                    {"operatorName", "Мария"},
                    {"prices",
                     {{"lunchPrice", preview["config"]["lunchPrice"]},
                      {"specialPrice", preview["config"]["specialPrice"]},
                      {"snackPrice", preview["config"]["snackPrice"]}}}};
    // The identity stands both here and inside the payload, and the two must agree. The whole
    // preview travels along as the context.
    return Json{{"saleId", id}, {"localSaleId", local}, {"payload", payload}, {"context", preview}};
}

TEST(GoogleSaleChanges, PreviewTargetsTheGoogleRevisionAndSubmitQueuesOnceUnderItsIdentity) {
    Ledger l;
    const Json preview = google_sale_changes::preview(l.store, kSale);
    EXPECT_EQ(preview["sale"]["saleId"], "g1");
    EXPECT_EQ(preview["sale"]["revision"], "r1");
    EXPECT_EQ(preview["config"]["lunchPrice"], 3.6);

    const Json first = request(preview, "change-0001");
    EXPECT_EQ(google_sale_changes::submit(l.store, first)["state"], "pending");
    // A repeat is answered from the row; other data under the same identity is refused.
    EXPECT_EQ(google_sale_changes::submit(l.store, first)["state"], "pending");
    // Only the local sale differs here. The stored text holds just payload and context and would
    // come out the same, so the local id has to be compared as well.
    Json other = first;
    other["localSaleId"] = "another-sale";
    EXPECT_EQ(refusal([&] { google_sale_changes::submit(l.store, other); }), "Повторен номер с различни данни.");

    // A second change of the same sale waits for the first, at submit and at preview.
    l.store.db.run("UPDATE google_sale_operations SET state = 'applied'");
    // An applied change still blocks the sale: Google's answer does not free it, only a later
    // state such as synced or superseded does.
    EXPECT_EQ(refusal([&] { google_sale_changes::submit(l.store, request(preview, "change-0002")); }),
              "Поръчката вече чака потвърждение.");
    EXPECT_EQ(refusal([&] { google_sale_changes::preview(l.store, kSale); }),
              "Покупката чака потвърждение или сверяване на промяна от Google.");
    // The refused second change left no row behind.
    EXPECT_EQ(google_sale_changes::rows(l.store).size(), 1u);

    // The stored text is the sorted form, and the wire identity its digest.
    const std::string stored = google_sale_changes::rows(l.store)[0]["payload"];
    EXPECT_EQ(stored, json::sorted(Json{{"payload", first["payload"]}, {"context", preview}}));
}

TEST(GoogleSaleChanges, PayloadsThatDoNotMatchThePreviewAreRefused) {
    Ledger l;
    const Json preview = google_sale_changes::preview(l.store, kSale);
    // Each call starts from a fresh valid request and replaces the one member at the path, so a
    // refusal can only come from that member.
    const auto changed = [&](const char* path, const Json& value) {
        Json data = request(preview, "change-0001");
        data["payload"][Json::json_pointer(path)] = value;
        return refusal([&] { google_sale_changes::submit(l.store, data); });
    };
    // The first message answers a request that no longer fits its preview, the second an update
    // whose own fields are malformed.
    const std::string stale = "Поръчката, Google седмицата или цените са променени. Прегледай отново; черновата остава.";
    const std::string bad = "Невалидни данни за редакция.";
    // One cent is enough: 3.61 against the previewed 3.6 is refused.
    EXPECT_EQ(changed("/prices/lunchPrice", 3.61), stale);
    EXPECT_EQ(changed("/expectedRevision", "r0"), stale);
    // The outer identity stays change-0001, so the two copies of it disagree.
    EXPECT_EQ(changed("/saleId", "change-0002"), stale);
    EXPECT_EQ(changed("/operatorName", "  "), stale);

    // Built from a cancellation: the update below overwrites the operation and adds the members
    // that only an update carries.
    Json update = request(preview, "change-0003");
    // In a request a day's lunch is a boolean, whereas the Google row holds the name of the dish
    // or an empty text.
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d == 0}, {"snack", false}, {"special", ""}});
    update["payload"].update(Json{{"operation", "update"}, {"name", "Иван"}, {"classLetter", "А"},
                                  {"weekLunch", false}, {"weekSnack", false}, {"days", days}});
    // One bad value per case: a name starting with an equals sign, a class letter, a special that
    // is not accepted, and a text where a boolean belongs.
    for (const auto& [path, value] : std::vector<std::pair<const char*, Json>>{
             {"/name", "=1+1"}, {"/classLetter", "Е"}, {"/days/2/special", "X"}, {"/weekSnack", "no"}}) {
        Json data = update;
        data["payload"][Json::json_pointer(path)] = value;
        EXPECT_EQ(refusal([&] { google_sale_changes::submit(l.store, data); }), bad) << path;
    }
    // Refusals store nothing, so the same identity can still be used. The unspoiled update then
    // passes, which shows that the cases above failed through their changed member alone.
    EXPECT_TRUE(google_sale_changes::rows(l.store).empty());
    EXPECT_EQ(google_sale_changes::submit(l.store, update)["state"], "pending");
}

TEST(GoogleSaleChanges, ASaleWithAReturnedCouponCannotBeChanged) {
    // The coupon names the sale by its Google id g1 while the preview is asked for by local id, so
    // the check has to match the two.
    const Json records = Json::array(
        {Json{{"requestId", "q1"}, {"coupons", Json::array({Json{{"saleId", "g1"}, {"dayIndex", 0}, {"type", "lunch"}}})}}});
    Ledger l(records);
    EXPECT_EQ(refusal([&] { google_sale_changes::preview(l.store, kSale); }),
              "Поръчката има върнати купони. Използвай връщане на конкретни купони.");
}

TEST(GoogleSaleChanges, AConflictStaysUntilReviewedOrDismissedAndIsNeverResent) {
    Ledger l;
    const Json preview = google_sale_changes::preview(l.store, kSale);
    google_sale_changes::submit(l.store, request(preview, "change-0001"));
    // Replies are matched by the digest of the stored text, not by the local id change-0001.
    const std::string wire = google_sale_changes::wire_identity(google_sale_changes::rows(l.store)[0]["payload"]);

    // The reply checks of the drain.
    const auto queue = google_sale_changes::queue(nullptr);
    // receipt reads the row's columns and needs no connection, so a row with id and payload is
    // enough.
    outbound_queue::Row row;
    row.columns = {{"id", "change-0001"}, {"payload", google_sale_changes::rows(l.store)[0]["payload"]}};
    // The base is an applied reply with the right identity; the given members override it, so each
    // case differs in one respect.
    const auto reply = [&](const Json& members) {
        Json r = {{"ok", true}, {"operationId", wire}, {"state", "applied"}, {"error", ""}};
        r.update(members);
        return r;
    };
    // Identity and state pass here, yet the result is refused because its saleId is the wire
    // identity.
    EXPECT_EQ(refusal([&] { queue.receipt(row, reply({{"result", {{"saleId", wire}, {"targetSaleId", "g1"}}}})); }),
              "Google потвърди различна поръчка.");
    EXPECT_EQ(refusal([&] { queue.receipt(row, reply({{"operationId", "mac_other"}})); }),
              "Няма валидно потвърждение за Google промяната.");
    // A reply has to carry an outcome: pending is no receipt, even with the right identity.
    EXPECT_EQ(refusal([&] { queue.receipt(row, reply({{"state", "pending"}})); }),
              "Няма валидно потвърждение за Google промяната.");

    // A refusal by the gateway: only a stored refusal can be dismissed.
    EXPECT_EQ(refusal([&] { google_sale_changes::dismiss_rejected(l.store, "change-0001"); }),
              "Първо свери резултата от Google. Изпратена промяна не може да се изтрие.");
    const Json refused = reply({{"state", "conflict"}, {"error", "Отказ."}});
    // receipt returns the columns to store. Texts are written as they are, other values as JSON
    // text. The update names no row because the table holds just one.
    for (const auto& [column, value] : queue.receipt(row, refused))
        l.store.db.run("UPDATE google_sale_operations SET " + column + " = ?",
                       value.is_string() ? value.get<std::string>() : json::storage(value));
    EXPECT_EQ(l.state("change-0001"), "conflict");
    EXPECT_EQ(refusal([&] { google_sale_changes::preview(l.store, kSale); }),
              "Покупката чака потвърждение или сверяване на промяна от Google.");
    // A review must name the conflict that is really open; an unknown identity does not lift the
    // block.
    EXPECT_EQ(refusal([&] { google_sale_changes::preview(l.store, kSale, "change-9999"); }),
              "Конфликтът вече е променен. Обнови прегледа.");

    // A reviewed replacement supersedes the conflict in the same transaction.
    const Json review = google_sale_changes::preview(l.store, kSale, "change-0001");
    // The replaced identity reaches submit inside the context, which is how the new row knows what
    // it supersedes.
    EXPECT_EQ(review["replacesOperationId"], "change-0001");
    EXPECT_EQ(google_sale_changes::submit(l.store, request(review, "change-0002"))["state"], "pending");
    EXPECT_EQ(l.state("change-0001"), "superseded");
    EXPECT_EQ(l.state("change-0002"), "pending");
}

TEST(GoogleSaleChanges, DismissingAStoredRefusalSupersedesIt) {
    Ledger l;
    google_sale_changes::submit(l.store, request(google_sale_changes::preview(l.store, kSale), "change-0001"));
    const std::string wire = google_sale_changes::wire_identity(google_sale_changes::rows(l.store)[0]["payload"]);
    // The conflict state alone does not allow a dismissal: the stored result must also carry the
    // wire identity of this row's text.
    l.store.db.run("UPDATE google_sale_operations SET state = 'conflict', result = ?",
                   json::storage(Json{{"operationId", "mac_forged"}, {"state", "conflict"}}));
    EXPECT_EQ(refusal([&] { google_sale_changes::dismiss_rejected(l.store, "change-0001"); }),
              "Няма потвърден отказ от Google.");
    l.store.db.run("UPDATE google_sale_operations SET result = ?",
                   json::storage(Json{{"operationId", wire}, {"state", "conflict"}}));
    EXPECT_EQ(google_sale_changes::dismiss_rejected(l.store, "change-0001")["state"], "superseded");
    // A superseded row no longer blocks, so the sale can be previewed again.
    EXPECT_NO_THROW(google_sale_changes::preview(l.store, kSale));
}

TEST(GoogleSaleChanges, AWithdrawnIdentityIsRefusedAndAQueuedOneIsReportedAccepted) {
    Ledger l;
    const Json preview = google_sale_changes::preview(l.store, kSale);
    const Json lost = request(preview, "change-lost1");
    // The identity was never queued, so it is retired. Repeating the withdrawal gives the same
    // answer, but the same identity with another operator is refused.
    EXPECT_EQ(google_sale_changes::withdraw_unaccepted(l.store, lost)["state"], "retired");
    EXPECT_EQ(google_sale_changes::withdraw_unaccepted(l.store, lost)["state"], "retired");
    Json other = lost;
    other["payload"]["operatorName"] = "Петя";
    EXPECT_EQ(refusal([&] { google_sale_changes::withdraw_unaccepted(l.store, other); }),
              "Повторен номер с различни данни.");
    EXPECT_EQ(refusal([&] { sale_followups::change_submit(l.store, lost); }),
              "Опитът е окончателно оттеглен. Покупката остава непроменена.");

    const Json queued = request(preview, "change-0001");
    sale_followups::change_submit(l.store, queued);
    // A change that already has a row is not retired; the caller learns that it was accepted.
    EXPECT_EQ(google_sale_changes::withdraw_unaccepted(l.store, queued)["state"], "accepted");
    auto q = l.store.db.prepare("SELECT count(*) FROM retired_google_changes");
    q.step();
    // Only change-lost1 is recorded, once, despite the repeat and the other two calls.
    EXPECT_EQ(q.integer(0), 1);
}

TEST(GoogleSaleChanges, ReconcileMarksSyncedOnlyTheChangesTheSnapshotLists) {
    Ledger l;
    const Json preview = google_sale_changes::preview(l.store, kSale);
    google_sale_changes::submit(l.store, request(preview, "change-0001"));
    // The sale is in the snapshot, but its history names another operation, so the change stays
    // pending.
    google_sale_changes::reconcile(l.store, Json::array({google_row(Json::array({Json{{"operationId", "other"}}}))}));
    EXPECT_EQ(l.state("change-0001"), "pending");
    // The history lists the local id here. The row goes straight from pending to synced, so a
    // change whose reply never arrived is settled too.
    google_sale_changes::reconcile(l.store,
                                   Json::array({google_row(Json::array({Json{{"operationId", "change-0001"}}}))}));
    EXPECT_EQ(l.state("change-0001"), "synced");
}

}  // namespace
}  // namespace mealtix
