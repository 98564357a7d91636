/*
 * Checks the cycle's step order, its failure handling and the scheduler's timing, with fake steps
 * in place of the queues' work. Cycle fills the steps with functions that log their name and call
 * a hook; Till puts them behind a real scheduler, ledger and workers, with a clock the tests move
 * by hand. Most scheduler tests start a cycle, wait for the workers to go idle and then read the
 * log, the stored error or the back-off. The SyncCycle tests call sync directly on their own
 * thread.
 */
#include "google/sync_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "google/apps_script_api.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono_literals;
using sync_cycle::Action;
using sync_cycle::Queue;
using sync_cycle::Step;
using Log = std::vector<std::string>;

// The full text of a lost connection: the tests hand connection_failure only the last sentence,
// and the error comes back with the first one in front.
constexpr const char* kLost = "Няма потвърдена връзка с Google. API връзката прекъсна.";

// A monotonic clock that moves only when the test says so.
struct TestClock {
    // Shared, so the function from source() reads the same counter that advance() moves, and
    // atomic, because worker threads read it meanwhile.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    sync_state::MonoClock::time_point base = sync_state::MonoClock::now();
    sync_state::MonoNow source() const {
        return [ms = ms, base = base] { return base + std::chrono::milliseconds(ms->load()); };
    }
    void advance(std::chrono::milliseconds by) { *ms += by.count(); }
};

// Waits for something another thread does; fails the test after a few seconds.
template <class F>
void eventually(F done) {
    // Real time, since the test clock would never reach a limit by itself. The ASSERT leaves only
    // this helper: the calling test is marked as failed but runs on.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(1ms);
    }
}

// Every step records itself ("1 drain sale-changes", "list", ...); a test replaces
// the behaviour of the one it needs.
struct Cycle {
    // Guards the log, which workers write while the test thread reads it. The hook is not guarded,
    // so a test sets it before it starts a cycle.
    std::mutex mutex;
    Log log;
    std::function<void(const std::string&)> on_step = [](const std::string&) {};
    sync_cycle::Steps steps = sync_cycle::standard_steps();

    Cycle() {
        for (auto [list, phase] : {std::pair{&steps.first, "1 "}, std::pair{&steps.second, "2 "}})
            for (Step& step : *list) {
                const std::string entry =
                    phase + std::string(sync_cycle::name(step.action)) + " " + std::string(sync_cycle::name(step.queue));
                // The functions hold this object's address. Copies of the steps, such as the one
                // in Till's config, therefore still log here, and the Cycle must outlive them.
                step.run = [this, entry](Store&) { note(entry); };
            }
        steps.read_snapshot = [this](Store&) { note("list"); };
    }
    void note(const std::string& entry) {
        {
            std::lock_guard lock(mutex);
            log.push_back(entry);
        }
        // Called after the entry is logged and the mutex is released: a step that fails still
        // shows in the log, and a hook that blocks does not block seen().
        on_step(entry);
    }
    Log seen() {
        std::lock_guard lock(mutex);
        return log;
    }
    // Counts the cycles that reached the last step of the second list; one that ended early adds
    // nothing. The entry is logged before the cycle gives up its lock, so the count alone does not
    // show that the scheduler is free again.
    int cycles() {
        int n = 0;
        for (const auto& entry : seen()) n += entry == "2 drain parent-order-completions";
        return n;
    }
};

struct Till {
    test_support::TempFolder dir;
    std::filesystem::path ledger = dir.path / "tixel.sqlite";
    TestClock clock;
    sync_state::SyncState state{clock.source()};
    Cycle cycle;
    std::atomic<bool> enabled{true};
    std::atomic<bool> pending{false};
    Workers workers;
    std::unique_ptr<sync_cycle::Scheduler> scheduler;

    Till() {
        // Creates the ledger file before any worker opens it.
        Store create(ledger);
        sync_cycle::Scheduler::Config config;
        config.ledger = ledger;
        config.enabled = [this](Store&) { return enabled.load(); };
        config.pending = {{"test", [this](Store&) { return pending.load(); }}};
        config.steps = cycle.steps;
        scheduler = std::make_unique<sync_cycle::Scheduler>(state, workers, std::move(config));
    }
    // The workers use the scheduler: they end first.
    ~Till() { workers.stop(); }

    // A cycle starts its follow-up before its own worker returns, so this waits for that one as
    // well. It cannot succeed while the poller runs, because the poller is a worker too.
    void idle() {
        eventually([&] { return workers.running() == 0; });
    }
    std::string error() {
        Store s(ledger);
        return google_cache::stored_error(s);
    }
    // The key must be the same text the scheduler makes from the ledger path, or this would read
    // the back-off of another key.
    double retry() { return state.retries.remaining(ledger.string()); }
    google_cache::Status status() {
        Store s(ledger);
        return scheduler->status(s);
    }
};

// The reserve transfers are absent from both lists because they depend on the snapshot; the tests
// that turn them on expect them in front of each phase.
const Log kFirstPhase = {"1 advance sale-followups",   "1 advance monthly-followups",
                         "1 drain sale-changes",       "1 drain monthly-cancellations",
                         "1 drain return-archive",     "1 drain transfer-retirements",
                         "1 drain refund-attempt-retirements", "list"};
const Log kSecondPhase = {"2 drain refunds",           "2 advance sale-followups",
                          "2 advance monthly-followups", "2 drain sale-changes",
                          "2 reconcile monthly-cancellations", "2 drain parent-order-completions"};

TEST(SyncCycle, RunsEveryStepInOrderAndTheTransfersOnlyWhenTheSnapshotSupportsThem) {
    for (const bool transfers : {false, true}) {
        test_support::TempFolder dir;
        Store s(dir.path / "tixel.sqlite");
        google_cache::initialize(s);
        // The fake "list" step imports nothing, so this value decides for both phases: 14 entries
        // are expected with 0 and 16 with 1.
        google_cache::replace_snapshot(s, Json{{"reserveSalesImportVersion", transfers ? 1 : 0}});
        Cycle cycle;

        const Json cache = sync_cycle::sync(s, cycle.steps, google_cache::Status{true, false, false, 0});

        Log expected;
        if (transfers) expected.push_back("1 drain reserve-transfers");
        expected.insert(expected.end(), kFirstPhase.begin(), kFirstPhase.end());
        if (transfers) expected.push_back("2 drain reserve-transfers");
        expected.insert(expected.end(), kSecondPhase.begin(), kSecondPhase.end());
        EXPECT_EQ(cycle.seen(), expected);
        EXPECT_EQ(cache["enabled"], true);
    }
}

TEST(SyncCycle, StepsOfQueuesNotBuiltYetDoNothing) {
    test_support::TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    sync_cycle::Steps steps = sync_cycle::standard_steps();
    Log log;
    steps.fill(Queue::SaleChanges, Action::Drain, [&](Store&) { log.push_back("changes"); });
    sync_cycle::sync(s, steps);
    EXPECT_EQ(log, (Log{"changes", "changes"}));  // once in each phase
    EXPECT_EQ(google_cache::stored_error(s), "");
    // Refunds are in the cycle, but only with Drain, so the pair of queue and action is not found.
    EXPECT_THROW(steps.fill(Queue::Refunds, Action::Advance, [](Store&) {}), std::logic_error);
}

// Where a caught retryable failure is noticed, and whether the cycle itself records it.
TEST(SyncCycle, AMarkedConnectionFailureEndsTheCycleAtTheNextCheck) {
    struct Case {
        const char* failing;  // the step whose drain catches a lost connection
        const char* last;     // the last step that still runs
        bool recorded;        // stored as the cache's error by the cycle
    };
    // A check comes after its own step has run. A failure in the sale changes, which have no
    // check, is thrown only after the monthly cancellations, still inside the part whose errors
    // are recorded. The other two steps carry a check themselves and belong to the second list,
    // where sync records nothing.
    for (const Case& c : {Case{"1 drain sale-changes", "1 drain monthly-cancellations", true},
                          Case{"2 drain reserve-transfers", "2 drain reserve-transfers", false},
                          Case{"2 drain refunds", "2 drain refunds", false}}) {
        test_support::TempFolder dir;
        Store s(dir.path / "tixel.sqlite");
        google_cache::initialize(s);
        // With any other value the transfer steps would be skipped and the second case would never
        // fail.
        google_cache::replace_snapshot(s, Json{{"reserveSalesImportVersion", 1}});
        Cycle cycle;
        cycle.on_step = [&](const std::string& entry) {
            // The call marks the failure for this thread, and the returned error is dropped, just
            // as when a drain catches it and goes on.
            if (entry == c.failing) (void)apps_script_api::connection_failure("API връзката прекъсна.", true);
        };

        try {
            sync_cycle::sync(s, cycle.steps);
            ADD_FAILURE() << c.failing << " did not end the cycle";
        } catch (const GoogleConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), kLost);
            EXPECT_TRUE(e.retryable);
        }
        EXPECT_EQ(cycle.seen().back(), c.last) << c.failing;
        EXPECT_EQ(google_cache::stored_error(s), c.recorded ? kLost : "") << c.failing;
        // sync throws the failure but leaves the mark set, so it is removed here for whatever runs
        // next on this thread.
        apps_script_api::CYCLE.failure.reset();
    }
}

TEST(SyncScheduler, ARetryableFailureInTheSaleChangesSkipsTheRestRecordsItAndBacksOff) {
    Till t;
    t.cycle.on_step = [](const std::string& entry) {
        if (entry == "1 drain sale-changes") (void)apps_script_api::connection_failure("API връзката прекъсна.", true);
    };
    ASSERT_TRUE(t.scheduler->refresh());
    t.idle();
    EXPECT_EQ(t.cycle.seen(), (Log{"1 advance sale-followups", "1 advance monthly-followups", "1 drain sale-changes",
                                   "1 drain monthly-cancellations"}));
    EXPECT_EQ(t.error(), kLost);
    // Exactly 2, because the test clock has not moved since the failure.
    EXPECT_EQ(t.retry(), 2);
    EXPECT_EQ(t.status().retry_in_seconds, 2);
    // During the back-off nothing starts, whoever asks.
    EXPECT_FALSE(t.scheduler->refresh());
    EXPECT_FALSE(t.scheduler->request_sales_sync());
    // The connection is on and the till is not idle, so only the back-off can refuse this poll.
    EXPECT_FALSE(t.scheduler->poll_once());
}

TEST(SyncScheduler, ABusinessRefusalOfTheSnapshotIsRecordedWithoutBackOff) {
    Till t;
    t.cycle.on_step = [](const std::string& entry) {
        if (entry == "list") throw GoogleBusinessError("Ключът не е приет.");
    };
    ASSERT_TRUE(t.scheduler->refresh());
    t.idle();
    EXPECT_EQ(t.error(), "Ключът не е приет.");
    // A refusal is a rule error, so sync stores it, but it leaves no connection mark. The retry
    // count is not touched and the next refresh may start at once.
    EXPECT_EQ(t.retry(), 0);
    EXPECT_EQ(t.cycle.cycles(), 0);  // the second phase never ran
    EXPECT_TRUE(t.scheduler->refresh());
    t.idle();
}

TEST(SyncScheduler, BackOffGrowsWithEachFailureAndOneSuccessStartsTheCountAgain) {
    Till t;
    std::atomic<bool> failing{true};
    t.cycle.on_step = [&](const std::string& entry) {
        if (entry == "list" && failing) throw apps_script_api::connection_failure("API връзката прекъсна.", true);
    };
    const auto cycle = [&] {
        EXPECT_TRUE(t.scheduler->refresh());
        t.idle();
        return t.retry();
    };
    EXPECT_EQ(cycle(), 2);
    // Moving the clock by exactly the wait leaves nothing remaining, so the next refresh is
    // allowed.
    t.clock.advance(2s);
    EXPECT_EQ(cycle(), 8);
    t.clock.advance(8s);
    EXPECT_EQ(cycle(), 60);
    t.clock.advance(60s);
    failing = false;
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(t.error(), kLost);  // a completed cycle leaves the error to the next import
    failing = true;
    // Without the reset by the successful cycle this would not be back at the first wait of 2 s.
    EXPECT_EQ(cycle(), 2);
}

TEST(SyncScheduler, SalesDuringARunningCycleCostExactlyOneMoreUnlessItFailed) {
    for (const bool fails : {false, true}) {
        Till t;
        std::promise<void> started, release;
        auto released = release.get_future().share();
        std::atomic<bool> first{true};
        t.cycle.on_step = [&](const std::string& entry) {
            // Only the first cycle stops here. A follow-up must pass freely, and a second
            // set_value on the same promise would throw.
            if (entry != "1 advance sale-followups" || !first.exchange(false)) return;
            started.set_value();
            released.wait();
            if (fails) (void)apps_script_api::connection_failure("API връзката прекъсна.", true);
        };
        ASSERT_TRUE(t.scheduler->refresh());
        // From here on the cycle holds the lock and has already cleared the sale flag, so the
        // three sales below surely fall within it.
        started.get_future().wait();
        for (int sale = 0; sale < 3; ++sale) EXPECT_FALSE(t.scheduler->request_sales_sync());
        EXPECT_TRUE(t.status().syncing);
        release.set_value();
        t.idle();
        const Log seen = t.cycle.seen();
        // Three sales set one flag, so a good cycle is followed by one more, 2 in all. The failed
        // one starts no follow-up and ends before the second list, which gives 1 start and 0
        // complete cycles.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "1 advance sale-followups"), fails ? 1 : 2) << fails;
        EXPECT_EQ(t.cycle.cycles(), fails ? 0 : 2) << fails;
        // The follow-up cleared the flag when it started; after a failure it stays set.
        EXPECT_EQ(t.state.sale_wake.is_set(), fails);
    }
}

TEST(SyncScheduler, AfterIdleMinutesPollingWaitsForPendingWorkOrTheNextTouch) {
    Till t;
    EXPECT_TRUE(t.scheduler->poll_once());
    t.idle();
    t.enabled = false;
    EXPECT_FALSE(t.scheduler->poll_once());
    t.enabled = true;

    // Five minutes without a touch are enough to pause the polling.
    t.clock.advance(300s);
    EXPECT_FALSE(t.scheduler->poll_once());
    EXPECT_TRUE(t.status().polling_paused);
    EXPECT_TRUE(t.state.activity.paused());  // reading the status ends no pause

    t.pending = true;
    EXPECT_FALSE(t.status().polling_paused);
    EXPECT_TRUE(t.scheduler->poll_once());
    t.idle();
    t.pending = false;

    // True only for the touch that ends a pause; the second one finds the till already in use.
    EXPECT_TRUE(t.state.activity.touch());
    EXPECT_FALSE(t.state.activity.touch());
    EXPECT_TRUE(t.scheduler->poll_once());
    t.idle();
    // One cycle each for the first poll, the pending work and the touch; the refused polls started
    // none.
    EXPECT_EQ(t.cycle.cycles(), 3);
}

TEST(SyncScheduler, ThePollerPollsAtOnceThenAMinuteAfterEachCycleAndStopsWithinHalfASecond) {
    Till t;
    ASSERT_TRUE(t.scheduler->start_polling());
    // The cycle has ended (only the poller is left) and the poller has taken its wake-up.
    eventually([&] { return t.cycle.cycles() == 1 && t.workers.running() == 1 && !t.state.poll_wake.is_set(); });
    t.clock.advance(59s);
    EXPECT_EQ(t.cycle.cycles(), 1);
    // Now 61 s have passed, over the 60 s period. The poller sees it when its current slice of
    // real time ends.
    t.clock.advance(2s);
    eventually([&] { return t.cycle.cycles() == 2; });

    const auto asked = std::chrono::steady_clock::now();
    t.workers.stop();
    // Measured in real time: the test clock stands still here, so the poller can end only through
    // the stop signal.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace mealtix
