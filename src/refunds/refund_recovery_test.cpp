/*
 * Tests the retirement of refused refund attempts against a ledger with a scripted gateway. The
 * Recovery fixture starts with one refund record that may be retired; each test bends the record,
 * the request or the reply and looks at the stored rows, events and sent jobs. The cases follow a
 * retirement through its life: refused at submit, repeated, retired, left pending by a reply or
 * record that does not fit, and reviewed after an applied outcome.
 */
#include "refunds/refund_recovery.hpp"

#include <gtest/gtest.h>

#include "refunds/refund_queue.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

constexpr const char* kLocal = "google:req-1";
constexpr const char* kAttempt = "mac_attempt1";

// The fixture is also the gateway: sent collects the jobs it received, while reply_state and
// reply_extra shape its answers and are set by a test before it calls drain.
struct Recovery : refund_test::Ledger {
    std::vector<Json> sent;
    Json reply_extra = Json::object();
    std::string reply_state = "retired";

    Recovery() {
        // Settings hold JSON text, hence the inner quotes around dev-1. The device and till name
        // reappear in the job body that a later test compares in full.
        store.db.run("UPDATE settings SET value = '\"dev-1\"' WHERE key = 'device'");
        store.settings(Json{{"tillName", "Каса 1"}});
        snapshot(Json::array(), Json::array(), Json{{"refundAttemptRetirementVersion", 1}});
        refund_recovery::initialize(store);
        refund_queue::save(store, refused());
    }
    // The smallest record that passes every condition of submit: both states are conflict, the
    // receipt names the same attempt and paidAt is empty. The record's id and the plan's id differ
    // on purpose, so a mix-up of the two shows.
    static Json refused() {
        return Json{{"requestId", kLocal},
                    {"plan", {{"requestId", "req-1"}, {"cents", 360}}},
                    {"processOperationId", kAttempt},
                    {"processReceipt", {{"operationId", kAttempt}, {"state", "conflict"}, {"error", "Отказано"}}},
                    {"syncStatus", "conflict"},
                    {"paidAt", ""},
                    {"previousAttempts", Json::array()}};
    }
    Json data(const std::string& note = "Отказан опит", const std::string& id = "retire-0001") {
        return Json{{"operationId", id}, {"requestId", kLocal}, {"operator", "Мария"}, {"note", note}};
    }
    // The gateway: a receipt of the job as sent, with the configured state and changes.
    void drain() {
        refund_recovery::drain(store, [this](Store&, const Json& job) {
            sent.push_back(job);
            Json reply = {{"operationId", job["operationId"]}, {"state", reply_state},
                          {"requestId", job["requestId"]}, {"targetOperationId", job["targetOperationId"]}};
            // Applied last, so an extra field replaces the matching one: a state of pending in
            // reply_extra wins over reply_state.
            for (const auto& [k, v] : reply_extra.items()) reply[k] = v;
            return reply;
        });
    }
    std::string state() { return refund_recovery::rows(store).at(0)["state"].get<std::string>(); }
};

TEST(RefundRecovery, RefusedRequestsStoreNothing) {
    struct Case {
        const char* what;
        std::function<void(Recovery&)> arrange;
        Json data;
        const char* message;
    };
    // Needed only for the well-formed request that the table varies; its ledger is not used by the
    // cases.
    Recovery probe;
    const Json good = probe.data();
    // Copies the good request and replaces one field, so each refusal has a single cause.
    auto with = [&](const char* key, Json value) {
        Json d = good;
        d[key] = std::move(value);
        return d;
    };
    // Builds an arrange step that saves an edited copy of the refused record over the fixture's
    // one, under the same request id.
    auto changed = [](std::function<void(Json&)> edit) {
        return [edit](Recovery& l) {
            Json r = Recovery::refused();
            edit(r);
            refund_queue::save(l.store, r);
        };
    };
    // The limits are probed one past the edge: 121 characters against 120 for the operator and
    // 1001 against 1000 for the note. The no feature case replaces the snapshot with one that
    // lacks the version field.
    const Case cases[] = {
        {"no feature", [](Recovery& l) { l.snapshot(Json::array()); }, good,
         "Обнови Google копието за безопасно приключване на обработването."},
        {"blank note", {}, with("note", " "), "Задай служител и причина."},
        {"long operator", {}, with("operator", std::string(121, 'a')), "Задай служител и причина."},
        {"note over 1000", {}, with("note", std::string(1001, 'a')), "Задай служител и причина."},
        {"bad id", {}, with("operationId", "a b"), "Задай служител и причина."},
        {"receipt of another attempt", changed([](Json& r) { r["processReceipt"]["operationId"] = "mac_other"; }), good,
         "Няма доказано отказан обработващ опит. Първо свери резултата."},
        {"not in conflict", changed([](Json& r) { r["syncStatus"] = "pending"; }), good,
         "Няма доказано отказан обработващ опит. Първо свери резултата."},
        {"payout begun", changed([](Json& r) { r["paymentOperationId"] = "mac_pay"; }), good,
         "Няма доказано отказан обработващ опит. Първо свери резултата."},
        {"paid", changed([](Json& r) { r["paidAt"] = "2026-03-04T10:00:00+02:00"; }), good,
         "Няма доказано отказан обработващ опит. Първо свери резултата."},
        {"unknown record", {}, with("requestId", "google:nobody"),
         "Няма доказано отказан обработващ опит. Първо свери резултата."},
    };
    for (const Case& c : cases) {
        // A fresh ledger for each case, as the arrange steps change stored data.
        Recovery l;
        if (c.arrange) c.arrange(l);
        // Comparing the whole database, not just the retirement table, also catches a stray event
        // or an altered refund record.
        const std::string before = test_support::database_contents(l.store.db);
        EXPECT_EQ(refusal([&] { refund_recovery::submit(l.store, c.data); }), c.message) << c.what;
        EXPECT_EQ(test_support::database_contents(l.store.db), before) << c.what;
    }
}

TEST(RefundRecovery, RepeatsAnswerTheStoredStateAndOnePendingPerRequest) {
    Recovery l;
    EXPECT_EQ(refund_recovery::submit(l.store, l.data()), (Json{{"ok", true}, {"state", "pending"}}));
    // Same id and same data: the stored state is answered and no second row appears. A changed
    // note under that id is refused as different data, while a new id meets the rule of one
    // pending retirement per request.
    EXPECT_EQ(refund_recovery::submit(l.store, l.data())["state"], "pending");
    EXPECT_EQ(refusal([&] { refund_recovery::submit(l.store, l.data("Друга причина")); }),
              "Повторен номер с различни данни.");
    EXPECT_EQ(refusal([&] { refund_recovery::submit(l.store, l.data("Отказан опит", "retire-0002")); }),
              "Проверката вече е заявена.");
    const Json body = refund_recovery::rows(l.store).at(0)["body"];
    // Sorted on both sides so that the order of keys does not matter. The targetOperationId was
    // copied from the refund record; the caller never sends it.
    EXPECT_EQ(json::sorted(body), json::sorted(Json{{"kind", "refundRetire"}, {"operationId", "retire-0001"}, {"operator", "Мария"},
                          {"note", "Отказан опит"}, {"requestId", "req-1"}, {"localRequestId", kLocal},
                          {"targetOperationId", kAttempt}, {"deviceId", "dev-1"}, {"tillName", "Каса 1"}}));
    EXPECT_TRUE(refund_recovery::pending(l.store));
}

TEST(RefundRecovery, RetiredReceiptClosesTheAttempt) {
    Recovery l;
    refund_recovery::submit(l.store, l.data());
    l.drain();
    ASSERT_EQ(l.sent.size(), 1u);
    EXPECT_FALSE(l.sent[0].contains("localRequestId"));
    EXPECT_EQ(l.state(), "retired");
    // Closing hides the record from open_record but does not delete it, so it is read through
    // stored_record below.
    EXPECT_FALSE(refund_queue::open_record(l.store, kLocal));
    const Json closed = *refund_queue::stored_record(l.store, kLocal);
    EXPECT_EQ(closed["syncStatus"], "local");
    EXPECT_EQ(closed["processClosureReceipt"]["state"], "retired");
    EXPECT_TRUE(closed.contains("processClosedAt"));
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'refund-attempt-retired' AND employee = 'Мария'"), 1);
    l.drain();  // a settled row is never sent again
    EXPECT_EQ(l.sent.size(), 1u);
    EXPECT_FALSE(refund_recovery::pending(l.store));
}

TEST(RefundRecovery, ReceiptOrRecordThatNoLongerFitsLeavesTheRowPending) {
    struct Case {
        const char* what;
        Json reply_extra;
        std::function<void(Recovery&)> meanwhile;
    };
    // The first three cases fail in the check of the reply. The last two get a fitting receipt but
    // fail at closing, because the refund record moved on after submit.
    const Case cases[] = {
        {"receipt of another attempt", {{"targetOperationId", "mac_other"}}, {}},
        {"receipt of another request", {{"requestId", "req-2"}}, {}},
        {"receipt without a final state", {{"state", "pending"}}, {}},
        {"payout begun meanwhile", Json::object(),
         [](Recovery& l) {
             Json r = *refund_queue::open_record(l.store, kLocal);
             r["paymentOperationId"] = "mac_pay";
             refund_queue::save(l.store, r);
         }},
        {"attempt sent anew meanwhile", Json::object(),
         [](Recovery& l) {
             Json r = *refund_queue::open_record(l.store, kLocal);
             r["processOperationId"] = "mac_attempt2";
             refund_queue::save(l.store, r);
         }},
    };
    for (const Case& c : cases) {
        Recovery l;
        refund_recovery::submit(l.store, l.data());
        if (c.meanwhile) c.meanwhile(l);
        l.reply_extra = c.reply_extra;
        // Taken after the meanwhile edit, so the comparison shows that drain itself changed
        // nothing.
        const Json record = *refund_queue::open_record(l.store, kLocal);
        l.drain();
        l.drain();
        EXPECT_EQ(l.sent.size(), 2u) << c.what;  // sent again on the next pass
        EXPECT_EQ(l.state(), "pending") << c.what;
        EXPECT_EQ(*refund_queue::open_record(l.store, kLocal), record) << c.what;
    }
}

TEST(RefundRecovery, AppliedOutcomeWaitsForAReviewWithANote) {
    Recovery l;
    refund_recovery::submit(l.store, l.data());
    // The note is valid here, so the refusal comes from the unsettled state alone; the blank note
    // is tried later, once the outcome is known.
    EXPECT_EQ(refusal([&] { refund_recovery::review(l.store, "retire-0001", "Мария", "видяно"); }),
              "Резултатът още се проверява.");
    l.reply_state = "applied";
    l.drain();
    EXPECT_EQ(l.state(), "applied");
    EXPECT_TRUE(refund_queue::open_record(l.store, kLocal));  // nothing closed
    EXPECT_EQ(refusal([&] { refund_recovery::review(l.store, "retire-0001", "Мария", ""); }),
              "Задай служител и бележка.");
    EXPECT_EQ(refund_recovery::review(l.store, "retire-0001", "Мария", "видяно"), (Json{{"ok", true}}));
    EXPECT_EQ(l.state(), "reviewed");
    // The event's target is the plan's id req-1, not the queue's google:req-1.
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'refund-attempt-retirement-reviewed' AND target = 'req-1'"),
              1);
}

}  // namespace
}  // namespace mealtix
