/*
 * Runs refunds_pending against a table of single-record queues and compares the answer with the
 * expected one. A fresh store per case keeps one record from deciding the result of the next.
 */
#include "refunds/refund_queues.hpp"

#include <gtest/gtest.h>

#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

TEST(RefundQueues, AnOpenRecordWaitsWhileItsDeliveryPayoutOrCancellationDoes) {
    struct Case {
        const char* body;
        bool pending;
    };
    for (const Case& c : {
             Case{R"({"syncStatus": "pending"})", true},
             Case{R"({"syncStatus": "pending", "processClosedAt": "2026-04-01"})", false},
             Case{R"({"syncStatus": "synced"})", false},
             Case{R"({"syncStatus": "synced", "paymentPending": true})", true},
             Case{R"({"syncStatus": "synced", "paymentPending": true, "paymentConflict": true})", false},
             Case{R"({"syncStatus": "synced", "paymentPending": true, "paymentReviewedAt": "2026-04-01"})", false},
             Case{R"({"syncStatus": "conflict", "cancellationPending": true})", true},
             Case{"not json", false},
         }) {
        test_support::TempFolder dir;
        Store s(dir.path / "tixel.sqlite");
        // Before the table exists the check must answer false rather than fail on the query.
        EXPECT_FALSE(refund_queues::refunds_pending().holds(s));
        s.db.exec("CREATE TABLE reserve_refunds (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
        s.db.run("INSERT INTO reserve_refunds VALUES ('r1', ?)", c.body);
        // The body is printed on a mismatch, as the cases share this line. The "not json" case
        // expects false because any_body skips what it cannot parse.
        EXPECT_EQ(refund_queues::refunds_pending().holds(s), c.pending) << c.body;
    }
}

}  // namespace
}  // namespace mealtix
