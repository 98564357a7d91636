/*
 * Checks the back-off, the idle gate, the sync lock and the events. The first two tests move a
 * clock by hand, so minutes pass without sleeping. The last one uses zero-length waits and helper
 * threads that are joined at once, so its results do not depend on timing.
 */
#include "google/sync_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace mealtix {
namespace {

using namespace std::chrono_literals;
using sync_state::MonoClock;

// Functions from source share the time point with the clock, so moving *now is seen by objects
// already built.
struct TestClock {
    std::shared_ptr<MonoClock::time_point> now = std::make_shared<MonoClock::time_point>(MonoClock::now());
    sync_state::MonoNow source() const {
        return [now = now] { return *now; };
    }
};

TEST(RetrySchedule, WaitsTwoEightThenSixtySecondsPerLedgerUntilReset) {
    TestClock clock;
    sync_state::RetrySchedule retries(clock.source());
    EXPECT_EQ(retries.remaining("a"), 0);
    for (const double delay : {2.0, 8.0, 60.0, 60.0}) {
        EXPECT_EQ(retries.failed("a"), delay);
        EXPECT_EQ(retries.remaining("a"), delay);
    }
    EXPECT_EQ(retries.remaining("b"), 0);  // another ledger has its own count
    EXPECT_EQ(retries.failed("b"), 2);

    *clock.now += 59500ms;
    // The fourth failure set a deadline 60 s ahead; 59.5 s later half a second is left, and 10 s
    // more puts the deadline 9.5 s in the past.
    EXPECT_DOUBLE_EQ(retries.remaining("a"), 0.5);
    *clock.now += 10s;
    EXPECT_EQ(retries.remaining("a"), 0);  // never negative
    EXPECT_EQ(retries.failed("a"), 60);  // an ended back-off still counts

    retries.reset("a");
    EXPECT_EQ(retries.remaining("a"), 0);
    EXPECT_EQ(retries.failed("a"), 2);
}

TEST(ActivityGate, PausesAfterFiveIdleMinutesAndTheFirstTouchReportsIt) {
    TestClock clock;
    sync_state::ActivityGate gate(clock.source());
    EXPECT_FALSE(gate.paused());
    *clock.now += 299s;
    // 299 s is under the limit, but this touch restarts the count, so the next 300 s are measured
    // from here.
    EXPECT_FALSE(gate.touch());
    *clock.now += 300s;
    EXPECT_TRUE(gate.paused());
    EXPECT_TRUE(gate.paused());  // reading it changes nothing
    EXPECT_TRUE(gate.touch());
    EXPECT_FALSE(gate.paused());
    EXPECT_FALSE(gate.touch());
}

TEST(SyncState, TheLockIsTakenOnlyWithoutWaitingAndEventsStaySetUntilCleared) {
    sync_state::SyncState state;
    EXPECT_FALSE(state.syncing());
    ASSERT_TRUE(state.try_lock());
    bool other = true, syncing = false;
    // Another thread has to try, because this one owns the mutex.
    std::thread([&] {
        other = state.try_lock();
        syncing = state.syncing();
    }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(syncing);
    state.unlock();
    EXPECT_FALSE(state.syncing());

    EXPECT_FALSE(state.poll_wake.wait_for(0ms));
    std::thread([&] { state.poll_wake.set(); }).join();
    EXPECT_TRUE(state.poll_wake.wait_for(0ms));
    EXPECT_TRUE(state.poll_wake.is_set());
    state.poll_wake.clear();
    EXPECT_FALSE(state.poll_wake.is_set());
}

}  // namespace
}  // namespace mealtix
