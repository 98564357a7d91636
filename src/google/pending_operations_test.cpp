/*
 * Runs a table of checkout rows through the parent-completion test, once called directly and once
 * wrapped as a check in a list, under a fixed clock so that the due time can be hit exactly.
 */
#include "google/pending_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

TEST(PendingOperations, AParentCompletionIsPendingOnceRecordedAndDue) {
    const auto now = sys_days{2026y / April / 1} + 10h;
    const double epoch = duration<double>(now.time_since_epoch()).count();
    struct Case {
        const char* state;
        double next_attempt;
        bool pending;
    };
    // Equality counts as due: next_attempt = epoch is pending, epoch + 1 is not.
    for (const Case& c : {Case{"recorded", 0, true}, Case{"recorded", epoch, true}, Case{"recorded", epoch + 1, false},
                          Case{"synced", 0, false}, Case{"prepared", 0, false}}) {
        // A new database for each case, so the table is missing at first and 'r1' is free to
        // insert.
        test_support::TempFolder dir;
        Store s(dir.path / "tixel.sqlite", [now] { return now; });
        EXPECT_FALSE(pending_operations::parent_completion_pending(s));  // no table yet
        s.db.exec(
            "CREATE TABLE parent_order_checkouts (request_id TEXT PRIMARY KEY, state TEXT NOT NULL, "
            "next_attempt REAL NOT NULL DEFAULT 0)");
        s.db.run("INSERT INTO parent_order_checkouts VALUES ('r1', ?, ?)", c.state, c.next_attempt);
        EXPECT_EQ(pending_operations::parent_completion_pending(s), c.pending) << c.state << " " << c.next_attempt;
        EXPECT_EQ(pending_operations::pending({pending_operations::parent_completion_check()}, s), c.pending);
    }
}

}  // namespace
}  // namespace mealtix
