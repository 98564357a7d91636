/*
 * Drives a sale follow-up through its life against a real ledger in a temporary folder, with no
 * network. Each test previews a change of a sale whose transfer still waits, submits it, edits the
 * ledger by SQL or settings to stand for what Google answered, and then calls advance to see where
 * the follow-up goes. The order matters: a follow-up is bound only once the transfer is confirmed
 * and the sale is marked as transferred. The states seen are waiting, dispatched, conflict and
 * dismissed.
 */
#include "google/sale_followups.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "google/google_cache.hpp"
#include "google/google_sale_changes.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;
using test_support::TempFolder;

// A ledger with one student and one sale queued for transfer. The folder is declared before the
// store, so it exists when the database opens and outlives it on destruction.
struct Ledger {
    TempFolder dir;
    Store store{dir.path / "tixel.sqlite"};
    std::string sale_id;
    Ledger() {
        google_cache::initialize(store);
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
        store.settings(Json{{"employee", "Мария"}, {"week", "2026-01-05"}, {"autoGoogleSales", true}});
        store.atomic_write([&] { google_cache::replace_snapshot(store, Json{{"localSaleChangesVersion", 1}}); });
        Json days = Json::array();
        // Only the first of the five days has a lunch; the others hold an empty choice and no day
        // has a snack.
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", false}});
        sale_id = json::text_of(reserve::save_and_queue(store, Json{{"student", "p1"}, {"days", days}}), "id");
    }
    // The table name is joined into the SQL because a parameter can't stand for a table, so pass
    // only literals. A missing row gives an empty string, which no expected state equals.
    std::string state(const char* table, const std::string& id) {
        auto q = store.db.prepare(std::string("SELECT state FROM ") + table + " WHERE id = ?");
        q.bind(1, id);
        return q.step() ? q.text(0) : "";
    }
    // What the snapshot's binding leaves: the transfer confirmed, the sale its Google copy.
    void bind(const Json& members = Json::object()) {
        // Has no WHERE, so it confirms every transfer; that is enough while the fixture holds a
        // single sale.
        store.db.run("UPDATE reserve_transfers SET state = 'synced'");
        Json sale = sales::find(store, sale_id);
        sale.update(Json{{"transferred", true}, {"readOnly", true}, {"googleRevision", "r1"}});
        // Applied last, so a test's members can add to or override the ones set above.
        sale.update(members);
        store.db.run("UPDATE sales SET body = ? WHERE id = ?", json::storage(sale), sale_id);
    }
    // Builds a cancellation from a fresh preview, whose revision, week and prices go into the
    // payload while the whole preview travels as context. Call it before a follow-up is open,
    // since the preview is refused after that.
    Json change(const std::string& id) {
        const Json preview = sale_followups::change_preview(store, sale_id);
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
        return Json{{"saleId", id}, {"localSaleId", sale_id}, {"payload", payload}, {"context", preview}};
    }
};

TEST(SaleFollowups, AChangeWhileTheTransferWaitsIsBoundOnceToTheConfirmedSaleAndMirrorsItsChange) {
    Ledger l;
    const Json data = l.change("followup-01");
    EXPECT_EQ(data["context"]["waitingTransfer"], true);
    EXPECT_EQ(data["context"]["sale"]["revision"], "local:1");
    EXPECT_EQ(sale_followups::change_submit(l.store, data)["state"], "waiting");
    // Sending the same id and content again returns the existing follow-up, and the row count
    // below stays at one.
    EXPECT_EQ(sale_followups::change_submit(l.store, data)["state"], "waiting");
    EXPECT_EQ(sale_followups::rows(l.store).size(), 1u);
    const Json record = sales::find(l.store, l.sale_id);
    const Json shown = sale_view::sale(l.store, record, sale_view::sale_context(l.store, Json::array({record})));
    EXPECT_EQ(shown["followup"], (Json{{"id", "followup-01"}, {"state", "waiting"}, {"error", ""}}));
    EXPECT_EQ(refusal([&] { sale_followups::change_preview(l.store, l.sale_id); }),
              "Покупката има запазена промяна, която чака потвърждение или преглед.");

    sale_followups::advance(l.store);  // the transfer still waits
    EXPECT_EQ(l.state("sale_followups", "followup-01"), "waiting");

    l.bind();
    sale_followups::advance(l.store);
    // The second pass must find the follow-up already dispatched and queue nothing more.
    sale_followups::advance(l.store);
    EXPECT_EQ(l.state("sale_followups", "followup-01"), "dispatched");
    const Json rows = google_sale_changes::rows(l.store);
    ASSERT_EQ(rows.size(), 1u);
    const Json stored = json::parse(rows[0]["payload"].get<std::string>());
    EXPECT_EQ(stored["payload"]["targetSaleId"], l.sale_id);
    // The payload was submitted with revision "local:1"; binding replaced it with the confirmed
    // sale's "r1".
    EXPECT_EQ(stored["payload"]["expectedRevision"], "r1");
    EXPECT_EQ(rows[0]["payload"], sale_followups::canonical(stored));
    EXPECT_EQ(refusal([&] { sale_followups::dismiss(l.store, "followup-01"); }),
              "Само неизпратена конфликтна чернова може да се откаже.");

    l.store.db.run("UPDATE google_sale_operations SET state = 'conflict', error = 'Отказ.'");
    sale_followups::advance(l.store);
    EXPECT_EQ(l.state("sale_followups", "followup-01"), "conflict");
    // A conflict alone doesn't allow dismissal: this change was already dispatched, so its result
    // must be checked first.
    EXPECT_EQ(refusal([&] { sale_followups::dismiss(l.store, "followup-01"); }),
              "Промяната е изпращана. Първо свери резултата от Google.");
}

TEST(SaleFollowups, ABindingThatNoLongerMatchesBecomesAConflictThatStaffCanDismiss) {
    struct Case {
        const char* name;
        std::function<void(Ledger&)> after_submit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Google changed the sale", [](Ledger& l) { l.bind(Json{{"changeHistory", Json::array({Json{{"operationId", "x"}}})}}); },
         "Google покупката има друга промяна. Прегледай запазения избор."},
        {"the prices changed",
         [](Ledger& l) {
             // The payload keeps the prices from the preview, so changing them between submit and
             // binding makes the two disagree.
             Json prices = l.store.config()["prices"];
             prices["Обяд"] = 400;
             l.store.settings(Json{{"prices", prices}});
             l.bind();
         },
         "Поръчката, Google седмицата или цените са променени. Прегледай отново; черновата остава."},
    };
    for (const Case& c : cases) {
        // A new ledger for each case lets them share one follow-up id.
        Ledger l;
        sale_followups::change_submit(l.store, l.change("followup-01"));
        c.after_submit(l);
        sale_followups::advance(l.store);
        EXPECT_EQ(l.state("sale_followups", "followup-01"), "conflict") << c.name;
        EXPECT_EQ(sale_followups::rows(l.store)[0]["error"], c.error) << c.name;
        // Nothing was queued, which is why this conflict, unlike a dispatched one, can be
        // dismissed.
        EXPECT_TRUE(google_sale_changes::rows(l.store).empty()) << c.name;
        EXPECT_EQ(sale_followups::dismiss(l.store, "followup-01")["state"], "dismissed") << c.name;
    }
}

TEST(SaleFollowups, AStaleContextOrATransferConflictIsNotBound) {
    Ledger l;
    Json data = l.change("followup-01");
    // The context must still match the sale, so one altered member is enough for a refusal.
    data["context"]["sale"]["total"] = "9,99";
    EXPECT_EQ(refusal([&] { sale_followups::change_submit(l.store, data); }), "Покупката е променена. Отвори я отново.");

    // A page's JSON writes a whole-euro price without its fraction: still the same price.
    Json sent = l.change("followup-02");
    // Guards the next step: if the price weren't written as "2.0", swapping in the integer 2 would
    // prove nothing about number forms.
    ASSERT_EQ(json::compact_sorted(sent["context"]["config"]["snackPrice"]), "2.0");
    sent["context"]["config"]["snackPrice"] = 2;
    EXPECT_EQ(sale_followups::change_submit(l.store, sent)["state"], "waiting");
    l.store.db.run("UPDATE reserve_transfers SET state = 'conflict'");
    sale_followups::advance(l.store);
    // A conflict of the transfer isn't one of the follow-up: it keeps waiting and only its error
    // text explains the delay.
    EXPECT_EQ(l.state("sale_followups", "followup-02"), "waiting");
    EXPECT_EQ(sale_followups::rows(l.store)[0]["error"],
              "Първоначалното прехвърляне изисква сверяване; промяната е запазена.");
}

}  // namespace
}  // namespace mealtix
