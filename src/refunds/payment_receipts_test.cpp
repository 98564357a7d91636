/*
 * Checks the payout steps against refund records built in memory, with a temporary database where
 * storing matters. The scenarios build on the same 560-cent plan, usually with a freshly recorded
 * intent. Delivery is driven by a fake gateway that answers or throws, reconciliation by altered
 * copies of the shared ledger's record, and review by a stored conflict. Since operation ids are
 * random, expectations read the id from the record instead of spelling it out.
 */
#include "refunds/payment_receipts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queue.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

// The parts add up to the plan's amount: 160 + 400 = 560.
const Json kSplit = {{"version", 1}, {"totalCents", 560}, {"paperCents", 160}, {"cashCents", 400}};

// The single coupon carries the whole 560 cents, so its amount and the plan's agree. The local
// record and the shared ledger's record both start from this function, which keeps them equal
// until a case changes something.
Json plan() {
    return Json{{"requestId", "r-1"},
                {"student", "Иван Петров"},
                {"className", "1А"},
                {"coupons", Json::array({Json{{"saleId", "g-1"}, {"date", "2026-03-02"}, {"type", "Обяд"},
                                              {"dayIndex", 0}, {"cents", 560}, {"origin", "google"}}})},
                {"cents", 560}};
}

// A refund confirmed by the shared ledger whose payout intent was recorded.
Json intended(const Json& settlement = nullptr) {
    // The record id has the google: prefix and the plan's id does not, which lets the delivery
    // test show that the job names r-1. paidAt starts empty, so a confirmation can be seen to fill
    // it.
    Json record = {{"requestId", "google:r-1"}, {"plan", plan()},   {"operator", "Мария"},
                   {"createdAt", "2026-03-02T09:00:00+02:00"},      {"paidAt", ""},
                   {"paidBy", ""},              {"syncStatus", "synced"}, {"error", ""}};
    payment_receipts::intent(record, "Мария", settlement, "dev-1", "2026-03-04T10:00:00+02:00");
    return record;
}

// Every instance has its own folder and database, so cases do not see each other's records. dir is
// declared before store because members are destroyed in reverse order, and the store must go
// before the folder that holds its file. The fixed clock keeps stamps repeatable.
struct Ledger {
    test_support::TempFolder dir;
    Store store{dir.path / "tixel.sqlite", [] { return clock::TimePoint{sys_days{2026y / March / 4} + 10h}; }};
    Json stored(const std::string& id = "google:r-1") { return *refund_queue::stored_record(store, id); }
};

using test_support::refusal;

TEST(PaymentIntent, NamesWhatTheSharedLedgerMustConfirm) {
    const Json record = intended(kSplit);
    const std::string id = record["paymentOperationId"];
    EXPECT_EQ(id.size(), 4u + 64u);
    EXPECT_EQ(id.rfind("mac_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_NE(intended(kSplit)["paymentOperationId"], id) << "each intent has its own identity";
    EXPECT_EQ(record["paymentExpected"],
              (Json{{"cents", 560}, {"student", "Иван Петров"}, {"className", "1А"}, {"paymentOperationId", id},
                    {"deviceId", "dev-1"}, {"settlement", kSplit}}));
    EXPECT_EQ(record["settlement"], kSplit);
    EXPECT_TRUE(record["paymentPending"]);
    EXPECT_FALSE(record["paymentAcknowledged"]);
    EXPECT_EQ(record["paidLocallyAt"], "2026-03-04T10:00:00+02:00");
    // Plain cash leaves the key out altogether instead of storing null, both on the record and in
    // what the ledger must confirm.
    EXPECT_FALSE(intended().contains("settlement"));
    EXPECT_FALSE(intended()["paymentExpected"].contains("settlement"));
}

// One cycle's payout step against a gateway that answers or fails as the case says.
TEST(PaymentDelivery, OutcomesOfOneSubmission) {
    const Json versions = {{"settlementVersion", 1}, {"refundPaymentVersion", 1}};
    const Json applied = {{"operationId", "x"}, {"state", "applied"}};
    const Json conflict = {{"operationId", "x"}, {"state", "conflict"}, {"error", "Вече е изплатено."}};
    const Json bare_conflict = {{"operationId", "x"}, {"state", "conflict"}};
    // A case pairs a record and a cache with one gateway answer and the fields expected
    // afterwards. Null evidence means that paymentRemoteEvidence stays unset.
    struct Case {
        const char* name;
        Json record;
        Json cache;
        std::function<Json()> gateway;  // empty: must not be called
        payment_receipts::Delivered outcome;
        bool acknowledged;
        bool conflicted;
        std::string error;
        Json evidence;
    };
    using payment_receipts::Delivered;
    // The two connection cases stop the drain, one with a connection exception and one through its
    // message text alone. The RuleError of "other failure" has neither mark and becomes a
    // conflict. Gateways that capture by reference use the receipts above, which outlive this
    // table.
    const std::vector<Case> cases = {
        {"applied", intended(), versions, [&] { return applied; }, Delivered::Next, true, false, "", nullptr},
        {"pending", intended(), versions, [] { return Json{{"operationId", "x"}, {"state", "pending"}}; },
         Delivered::Next, false, false, "", nullptr},
        {"refused", intended(), versions, [&] { return conflict; }, Delivered::Next, false, true, "Вече е изплатено.",
         conflict},
        {"refused without a text", intended(), versions, [&] { return bare_conflict; }, Delivered::Next, false, true,
         "Нужно е сверяване на връщането.", bare_conflict},
        {"connection lost", intended(), versions,
         []() -> Json { throw GoogleConnectionError("Няма потвърдена връзка с Google. Изтече времето.", true); },
         Delivered::Stop, false, false, "Няма потвърдена връзка с Google. Изтече времето.", nullptr},
        {"connection switched off", intended(), versions,
         []() -> Json { throw RuleError("Google връзката е изключена."); }, Delivered::Stop, false, false,
         "Google връзката е изключена.", nullptr},
        {"other failure", intended(), versions,
         []() -> Json { throw RuleError("Невалидно потвърждение от защитената опашка."); }, Delivered::Next, false,
         true, "Невалидно потвърждение от защитената опашка.", nullptr},
        {"no payout version", intended(), {{"settlementVersion", 1}, {"refundPaymentVersion", 0}}, nullptr,
         Delivered::Next, false, false, "Изплащането е запазено местно. Чака съвместим Google API.", nullptr},
        {"split without its version", intended(kSplit), {{"refundPaymentVersion", 1}}, nullptr, Delivered::Next,
         false, false, "Прихващането чака съвместим Google API.", nullptr},
        {"plain cash needs no split version", intended(), {{"refundPaymentVersion", 1}}, [&] { return applied; },
         Delivered::Next, true, false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        Json record = c.record;
        // Saved before delivery so that l.stored() finds a record even in the pending case, where
        // deliver returns without saving.
        refund_queue::save(l.store, record);
        std::vector<std::pair<std::string, Json>> sent;
        const refund_queue::Submit submit = [&](const std::string& id, const Json& job) {
            sent.emplace_back(id, job);
            // ADD_FAILURE records the failure without leaving the function, so a null receipt is
            // still handed back when no call was expected.
            if (!c.gateway) ADD_FAILURE() << "submitted while waiting";
            return c.gateway ? c.gateway() : Json();
        };
        EXPECT_EQ(payment_receipts::deliver(l.store, record, c.cache, submit), c.outcome);
        EXPECT_EQ(json::flag(record, "paymentAcknowledged"), c.acknowledged);
        EXPECT_EQ(json::flag(record, "paymentConflict"), c.conflicted);
        EXPECT_EQ(json::text_of(record, "paymentError"), c.error);
        EXPECT_EQ(json::member(record, "paymentRemoteEvidence"), c.evidence);
        EXPECT_EQ(record["paidAt"], "") << "only a snapshot confirms a payout";
        // The payout stays pending in every case, even after an applied answer or a conflict, as
        // delivery alone does not end it.
        EXPECT_TRUE(record["paymentPending"]);
        EXPECT_EQ(l.stored(), record) << "the outcome is stored";
        if (c.gateway) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, record["paymentOperationId"]);
            EXPECT_EQ(sent[0].second, (Json{{"action", "paid"},
                                            {"requestId", "r-1"},
                                            {"operator", "Мария"},
                                            {"expectedPayment", record["paymentExpected"]}}));
        }
    }
}

// The shared ledger's record of the same plan, as a snapshot brings it.
TEST(PaymentReconciliation, OnlyTheReceiptOfThisPayoutConfirmsIt) {
    // One intent serves all the cases, so that its random id can be put into the receipts and
    // compared.
    const Json local = intended(kSplit);
    const Json operation = local["paymentOperationId"];
    // The split at the top of this record stays equal to the local one whatever the receipt says,
    // so the "other split" case rests on the receipt's settlement alone. A null receipt leaves the
    // key out.
    const auto shared = [&](const Json& receipt) {
        Json r = plan();
        r["paidAt"] = "2026-03-04T11:00:00+02:00";
        r["paidBy"] = "Петя";
        r["settlement"] = kSplit;
        if (!receipt.is_null()) r["paymentReceipt"] = receipt;
        return r;
    };
    const Json good = {{"operationId", operation}, {"cents", 560}, {"settlement", kSplit}};
    // Changes one member of a matching receipt, so that a case trips a single check: cents 500
    // against 560, for example, with the right operation id and split.
    const auto with = [&](const char* key, const Json& value) {
        Json r = good;
        r[key] = value;
        return r;
    };
    // No paidAt is set here. reconcile looks at cancelled before it looks for a payment, so the
    // case still ends in conflict.
    Json cancelled = plan();
    cancelled["cancelled"] = true;
    cancelled["cancellation"] = {{"reason", "грешка"}, {"operator", "Петя"}, {"cancelledAt", "2026-03-04T11:00:00+02:00"}};
    const char* const kOther = "Изплащането в Google е от друга или неустановена операция. Нужно е сверяване.";
    const struct {
        const char* name;
        Json google;
        const char* conflict;  // nullptr: confirmed or still waiting
    } cases[] = {
        {"another operation", shared(with("operationId", "mac_other")), kOther},
        {"no receipt", shared(nullptr), kOther},
        {"other cents", shared(with("cents", 500)), "Сумата на Google потвърждението се различава."},
        {"other split", shared(with("settlement", nullptr)),
         "Прихващането в Google потвърждението се различава. Нужно е сверяване."},
        {"cancelled in Google", cancelled, "Връщането е анулирано в Google след местното отбелязване."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = local;
        EXPECT_TRUE(payment_receipts::reconcile(record, c.google));
        EXPECT_TRUE(record["paymentConflict"]);
        EXPECT_EQ(record["paymentError"], c.conflict);
        EXPECT_EQ(record["paymentRemoteEvidence"], c.google);
        EXPECT_EQ(record["paidAt"], "");
        EXPECT_EQ(record["paymentOperationId"], operation) << "the intent is never overwritten";

        // While the conflict is open, later news is kept beside the first evidence.
        Json later = shared(good);
        later["paidBy"] = "Иван";
        EXPECT_TRUE(payment_receipts::reconcile(record, later));
        EXPECT_EQ(record["paymentRemoteEvidence"], c.google);
        EXPECT_EQ(record["paymentRemoteFinancialEvidence"], later);
        EXPECT_EQ(record["paidAt"], "");
    }

    Json record = local;
    record["paymentError"] = "Изплащането е запазено местно. Чака съвместим Google API.";
    EXPECT_TRUE(payment_receipts::reconcile(record, plan())) << "unpaid in Google: handled, still waiting";
    // Comparing the whole record shows that an unpaid answer changes no field, not even the
    // waiting message.
    EXPECT_EQ(record, [&] {
        Json same = local;
        same["paymentError"] = "Изплащането е запазено местно. Чака съвместим Google API.";
        return same;
    }());
    // Member order in the receipt's split does not matter.
    EXPECT_TRUE(payment_receipts::reconcile(
        record, shared(with("settlement", Json{{"cashCents", 400}, {"paperCents", 160}, {"totalCents", 560},
                                               {"version", 1}}))));
    EXPECT_EQ(record["paidAt"], "2026-03-04T11:00:00+02:00");
    EXPECT_EQ(record["paidBy"], "Петя");
    EXPECT_FALSE(record["paymentPending"]);
    EXPECT_TRUE(record["paymentAcknowledged"]);
    EXPECT_EQ(record["paymentError"], "");
    EXPECT_FALSE(json::flag(record, "paymentConflict"));

    Json reviewed = local;
    // Raises a conflict and then sets by hand the fields that reconcile reads after a review.
    // paymentPending stays true here, so it is paymentReviewedAt that stops the confirmation.
    payment_receipts::conflict(reviewed, "x", nullptr);
    reviewed["paymentConflict"] = false;
    reviewed["paymentReviewedAt"] = "2026-03-04T12:00:00+02:00";
    const Json before = reviewed;
    EXPECT_TRUE(payment_receipts::reconcile(reviewed, shared(good)));
    EXPECT_EQ(reviewed, before) << "a reviewed payout is final";

    // Without a paymentOperationId reconcile returns false before any other check.
    Json unpaid = {{"requestId", "google:r-1"}, {"plan", plan()}, {"syncStatus", "synced"}};
    EXPECT_FALSE(payment_receipts::reconcile(unpaid, shared(good))) << "no intent: the plain rules apply";
}

TEST(PaymentReview, ClosesAConflictWithANote) {
    Ledger l;
    // The employee in the settings differs from the reviewer Петя, so the checks at the end can
    // tell whose name lands in the event and whose on the record.
    l.store.settings(Json{{"employee", "Мария"}});
    Json record = intended();
    refund_queue::save(l.store, record);
    const std::size_t events = l.store.events().size();
    // Note and operator are valid here, so the refusal comes from the missing conflict.
    EXPECT_EQ(refusal([&] { payment_receipts::review(l.store, "google:r-1", "проверено", "Петя"); }),
              "Няма нерешено изплащане за проверка.");
    payment_receipts::conflict(record, "Сумата на Google потвърждението се различава.", nullptr);
    refund_queue::save(l.store, record);

    const char* const kNeeds = "Задай служител и бележка от проверката.";
    // Blank, whitespace-only, too long and non-text values are refused with one message; 1001
    // characters is the first length over the limit.
    const struct {
        Json note;
        Json op;
    } refused[] = {{"", "Петя"}, {" \n ", "Петя"}, {std::string(1001, 'a'), "Петя"}, {Json(5), "Петя"},
                   {"проверено", ""}, {"проверено", "  "}, {"проверено", nullptr}};
    for (const auto& c : refused)
        EXPECT_EQ(refusal([&] { payment_receipts::review(l.store, "google:r-1", c.note, c.op); }), kNeeds)
            << c.note.dump() << " / " << c.op.dump();
    // The input checks run before the transaction starts, so a refused review leaves neither a
    // changed record nor an event.
    EXPECT_EQ(l.stored(), record);
    EXPECT_EQ(l.store.events().size(), events);

    // Exactly 1000 characters are accepted, and the spaces around the operator are stripped before
    // storing.
    EXPECT_EQ(payment_receipts::review(l.store, "google:r-1", std::string(1000, 'a'), " Петя "), (Json{{"ok", true}}));
    const Json done = l.stored();
    EXPECT_FALSE(done["paymentConflict"]);
    EXPECT_FALSE(done["paymentPending"]);
    EXPECT_EQ(done["paymentReviewedBy"], "Петя");
    EXPECT_EQ(done["paymentReviewNote"], std::string(1000, 'a'));
    EXPECT_EQ(done["paidLocallyAt"], record["paidLocallyAt"]) << "the local payout stays marked";
    const Json event = l.store.events()[0];
    EXPECT_EQ(event["kind"], "refund-payment-reviewed");
    EXPECT_EQ(event["target"], "google:r-1");
    EXPECT_EQ(event["employee"], "Мария");
    // The event holds its after value as JSON text, so it is parsed before the comparison.
    EXPECT_EQ(json::parse(event["after"].get<std::string>()),
              (Json{{"paymentOperationId", record["paymentOperationId"]}, {"paymentReviewNote", done["paymentReviewNote"]},
                    {"paymentReviewedBy", "Петя"}, {"paymentReviewedAt", done["paymentReviewedAt"]}}));
}

}  // namespace
}  // namespace mealtix
