/*
 * Tests exclusions against a ledger fixture, through the candidate list as well as the direct
 * calls. One test follows a sale from exclusion to the later event that voids it; the other runs a
 * table of bad requests and compares the whole database before and after each.
 */
#include "google/transfer_exclusions.hpp"

#include <gtest/gtest.h>

#include "google/reserve_transfers.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;
using test_support::refusal;

struct Exclusions : refund_test::Ledger {
    Exclusions() {
        // Settings hold JSON text, hence the inner quotes. The device must equal the fixture
        // sales' default source, or no sale here would count as local.
        store.db.run("UPDATE settings SET value = '\"dev-1\"' WHERE key = 'device'");
        transfer_exclusions::initialize(store);
        sale(SaleSpec{.id = "s-cancelled", .status = "cancelled"});
    }
    Json row(const std::string& id) {
        for (const Json& r : reserve::candidates(store))
            if (r["saleId"] == id) return r;
        return nullptr;
    }
    // The signature is read from the list at call time, so a request built before a later event
    // goes stale. The spaces around the operator's name exercise the stripping.
    Json request(const std::string& id, const std::string& operation = "exclude-0001") {
        return Json{{"saleId", id}, {"signature", row(id)["signature"]}, {"operator", " Мария "},
                    {"operationId", operation}};
    }
};

TEST(TransferExclusions, ExcludedSaleLeavesTheListUntilItsHistoryChanges) {
    Exclusions l;
    EXPECT_EQ(l.row("s-cancelled")["canExclude"], true);
    const Json data = l.request("s-cancelled");
    const Json first = transfer_exclusions::exclude(l.store, data);
    EXPECT_EQ(first, (Json{{"ok", true}, {"saleId", "s-cancelled"}, {"state", "excluded"}, {"alreadyExcluded", false}}));
    // The same request again reports the earlier exclusion; the event count of 1 below shows that
    // the repeat logged nothing.
    EXPECT_EQ(transfer_exclusions::exclude(l.store, data)["alreadyExcluded"], true);

    const Json body = transfer_exclusions::rows(l.store)["s-cancelled"];
    EXPECT_EQ(body["operator"], "Мария");
    EXPECT_EQ(body["reason"], "Cancelled local record; owner chose not to transfer");
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'reserve-transfer-excluded' "
                      "AND target = 'transfer-exclusion:s-cancelled'"),
              1);
    // The exclusion's own event names another target, so the sale's signature stands.
    const Json excluded = l.row("s-cancelled");
    EXPECT_EQ(excluded["state"], "excluded");
    EXPECT_EQ(excluded["canExclude"], false);
    EXPECT_EQ(refusal([&] { reserve::approve(l.store, Json::array({{{"saleId", "s-cancelled"}, {"signature", excluded["signature"]}}}), "Мария"); }),
              "Записът е изключен от прехвърляне и остава само в историята.");

    // A later event on the sale lifts the exclusion, and the old signature no longer excludes it.
    l.store.log("note", "s-cancelled", nullptr, Json("бележка"), "Мария");
    // The note's target is the sale id itself, so it enters the history and changes the signature,
    // and the stored exclusion no longer matches.
    EXPECT_EQ(l.row("s-cancelled")["state"], "unreviewed");
    // The two refusals differ by signature. The old request fails against the current one; the
    // fresh request passes that comparison but disagrees with the stored exclusion.
    EXPECT_EQ(refusal([&] { transfer_exclusions::exclude(l.store, data); }),
              "Записът е променен. Обнови списъка и прегледай отново.");
    EXPECT_EQ(refusal([&] { transfer_exclusions::exclude(l.store, l.request("s-cancelled")); }),
              "Променен изключен запис изисква отделна проверка.");
}

TEST(TransferExclusions, RefusalsStoreNothing) {
    Exclusions l;
    l.sale(SaleSpec{.id = "s-active"});
    l.sale(SaleSpec{.id = "s-foreign", .source = "dev-2", .status = "cancelled"});
    l.sale(SaleSpec{.id = "s-queued", .status = "cancelled"});
    l.sale(SaleSpec{.id = "s-other", .status = "cancelled"});
    // Gives s-queued a transfer while it stays cancelled and local, so its case gets past the
    // eligibility test and is stopped by the transfer state.
    reserve::approve(l.store, Json::array({{{"saleId", "s-queued"}, {"signature", l.row("s-queued")["signature"]}}}),
                     "Мария");
    transfer_exclusions::exclude(l.store, l.request("s-other", "exclude-other"));
    const Json good = l.request("s-cancelled");
    struct Case {
        const char* what;
        Json data;
        const char* message;
    };
    // Starts from a request that would succeed and alters one field, so the refusal can come from
    // that field alone.
    auto with = [&](const char* key, Json value) {
        Json d = good;
        d[key] = std::move(value);
        return d;
    };
    // Expected messages depend on the order of checks in exclude(). The queued case carries a
    // well-formed but wrong signature of 64 letters "a" and still gets the transfer message,
    // because the transfer state is tested before the signatures are compared. "exclude-other" is
    // well formed too, and fails because s-other already holds it.
    const Case cases[] = {
        {"short signature", with("signature", "abc"), "Липсват потвърден запис, служител или номер на операцията."},
        {"blank operator", with("operator", "  "), "Липсват потвърден запис, служител или номер на операцията."},
        {"bad operation id", with("operationId", "къс"), "Липсват потвърден запис, служител или номер на операцията."},
        {"active sale", l.request("s-active"), "Само отменен местен запис, който не е изпратен, може да бъде изключен."},
        {"other till", l.request("s-foreign"), "Само отменен местен запис, който не е изпратен, може да бъде изключен."},
        {"queued", Json{{"saleId", "s-queued"}, {"signature", std::string(64, 'a')}, {"operator", "М"}, {"operationId", "exclude-0002"}},
         "Прехвърлянето вече е прието. Използвай съществуващия преглед на операцията."},
        {"stale signature", with("signature", std::string(64, 'b')), "Записът е променен. Обнови списъка и прегледай отново."},
        {"operation of another sale", with("operationId", "exclude-other"), "Повторен номер за друг запис."},
    };
    // Taken after the setup above, so its approval and exclusion are part of the baseline.
    const std::string before = test_support::database_contents(l.store.db);
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { transfer_exclusions::exclude(l.store, c.data); }), c.message) << c.what;
        EXPECT_EQ(test_support::database_contents(l.store.db), before) << c.what;
    }
}

}  // namespace
}  // namespace mealtix
