/*
 * Checks the timing records under a clock that the tests move by hand: reading without a record,
 * repeated records for one key, and a record undone with its caller's transaction.
 */
#include "google/operation_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

constexpr const char* kQueued = "Продажбата е записана местно; чака Google";

struct Ledger {
    test_support::TempFolder dir;
    // Initialized before the store, whose clock reads this member at each call, so adding to now
    // moves the store's time.
    clock::TimePoint now = sys_days{2026y / March / 2} + 8h + 1234567us;
    Store s{dir.path / "tixel.sqlite", [this] { return now; }};
    std::int64_t ms() const { return round<milliseconds>(now.time_since_epoch()).count(); }  // ...234567 us: 235 ms
};

TEST(OperationTiming, ReadingAnUnknownOperationCreatesNothing) {
    Ledger l;
    const Json none = Json::parse(R"({"startedAtMs": null, "lastAttemptAtMs": null})");
    EXPECT_EQ(operation_timing::read(l.s, "mac_1"), none);
    EXPECT_FALSE(l.s.has_table("operation_timings"));

    // The table now exists, but only with another key's row; the answer must be the same as
    // without a table.
    operation_timing::record(l.s, "mac_2", kQueued);
    EXPECT_EQ(operation_timing::read(l.s, "mac_1"), none);
}

TEST(OperationTiming, AttemptsKeepTheFirstStartAndOnlyMoveTheAttemptForward) {
    Ledger l;
    const std::int64_t queued_at = l.ms();
    operation_timing::record(l.s, "mac_1", kQueued);
    EXPECT_EQ(operation_timing::read(l.s, "mac_1"),
              (Json{{"startedAtMs", queued_at}, {"lastAttemptAtMs", nullptr}, {"confirmedStage", kQueued}}));

    l.now += 90s;
    const std::int64_t tried_at = l.ms();
    operation_timing::record(l.s, "mac_1", kQueued, true);
    l.now += 30s;
    // 30 seconds after the attempt, so an attempt time changed here by mistake would show.
    operation_timing::record(l.s, "mac_1", "Google потвърди");  // no attempt: the last one stays
    EXPECT_EQ(operation_timing::read(l.s, "mac_1"),
              (Json{{"startedAtMs", queued_at}, {"lastAttemptAtMs", tried_at}, {"confirmedStage", "Google потвърди"}}));
}

TEST(OperationTiming, RecordBelongsToTheCallersTransaction) {
    Ledger l;
    // Creates the table in a committed transaction, so the read at the end looks for a row in an
    // existing table.
    operation_timing::record(l.s, "mac_0", kQueued);
    EXPECT_THROW(l.s.atomic_write([&] {
        operation_timing::record(l.s, "mac_1", kQueued);
        throw std::runtime_error("the queueing failed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(operation_timing::read(l.s, "mac_1")["startedAtMs"].is_null());
}

}  // namespace
}  // namespace mealtix
