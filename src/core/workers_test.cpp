/*
 * Checks the life of background workers with real threads: stopping on the signal, ending by
 * themselves, failing, and carrying a name. Work on other threads is awaited by polling through
 * eventually(), so a slow machine delays a test instead of breaking it at once.
 */
#include "core/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace mealtix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to two seconds for the condition.
template <class F>
bool eventually(F&& condition) {
    const auto until = Clock::now() + 2s;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Workers, StopEndsEveryWorkerWithinTheLimitAndJoinsThem) {
    std::atomic<int> started{0}, ended{0};
    {
        // The inner scope destroys the workers before the last check of started, so a late thread
        // would have been joined and counted by then. The counters live outside it because the
        // threads refer to them.
        Workers workers;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(workers.start("waiting-worker", [&](const StopSignal& stop) {
                ++started;
                // An hour is far beyond stop_limit, so a worker that ends in time was woken by the
                // signal.
                while (!stop.wait_for(1h)) {
                }
                ++ended;
            }));
        ASSERT_TRUE(eventually([&] { return started == 3; }));
        EXPECT_EQ(workers.running(), 3u);

        const auto asked = Clock::now();
        workers.stop();
        EXPECT_LT(Clock::now() - asked, Workers::stop_limit);
        EXPECT_EQ(ended, 3);  // joined: each has returned
        EXPECT_EQ(workers.running(), 0u);
        EXPECT_TRUE(workers.signal().is_set());

        // Once stopping, nothing new starts.
        EXPECT_FALSE(workers.start("late", [&](const StopSignal&) { ++started; }));
    }
    EXPECT_EQ(started, 3);
}

TEST(Workers, AWorkerThatEndsByItselfIsReapedAndAFailureStaysInside) {
    Workers workers;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(workers.start("short", [&](const StopSignal&) { ran = true; }));
    ASSERT_TRUE(workers.start("failing", [](const StopSignal&) { throw std::runtime_error("x"); }));
    // running() itself joins the ended workers, so this polling does the reaping under test.
    EXPECT_TRUE(eventually([&] { return workers.running() == 0; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(workers.signal().is_set());
}

#if defined(__linux__)
TEST(Workers, TheThreadCarriesTheWorkersName) {
    Workers workers;
    std::atomic<bool> named{false};
    std::string seen;
    workers.start("synthetic-restore-verification", [&](const StopSignal& stop) {
        std::ifstream("/proc/thread-self/comm") >> seen;
        // Set after seen is written; the atomic flag makes the string ready for the main thread to
        // read.
        named = true;
        stop.wait_for(1h);
    });
    ASSERT_TRUE(eventually([&] { return named.load(); }));
    EXPECT_EQ(seen, "synthetic-resto");
}
#endif

}  // namespace
}  // namespace mealtix
