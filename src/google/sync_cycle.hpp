#pragma once
// The sync cycle as data, and the scheduler that runs it in the background.
//
// A cycle is two ordered lists of steps. Each step names a queue and what is done to
// it (drain, advance, reconcile); the queue's owner fills the step's function at
// start-up, and a queue that is not built yet leaves it empty, so it does nothing.
// Between the lists the snapshot is read and imported. A drain handles its own rows'
// failures; a retryable connection failure stays marked in the thread's cycle record,
// and the steps flagged check_failure end the cycle with it.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/workers.hpp"
#include "google/google_cache.hpp"
#include "google/sync_state.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::sync_cycle {

enum class Queue {
    ReserveTransfers,
    SaleFollowups,
    MonthlyFollowups,
    SaleChanges,
    MonthlyCancellations,
    ReturnArchive,
    TransferRetirements,
    RefundAttemptRetirements,
    Refunds,  // drains the return decisions first
    ParentOrderCompletions,
};
enum class Action { Drain, Advance, Reconcile };

std::string_view name(Queue queue);
std::string_view name(Action action);

using StepFn = std::function<void(Store&)>;

struct Step {
    Queue queue;
    Action action;
    StepFn run;  // empty: the queue is not built yet
    // The step runs only while the cached snapshot's member of this name is 1.
    const char* feature = nullptr;
    // After the step, a marked connection failure ends the cycle.
    bool check_failure = false;
};

struct Steps {
    std::vector<Step> first;  // before the snapshot is read
    StepFn read_snapshot;     // the gateway's "list" and its import
    std::vector<Step> second;  // after a successful import

    // Gives every step of that queue and action (in both lists) its function. A queue
    // or action the cycle does not have is a programming error.
    void fill(Queue queue, Action action, StepFn fn);
};

// Every step of the cycle in its order, none filled yet.
Steps standard_steps();

// One complete cycle on the open store, then the cache with the given status. A rule
// error before or during the snapshot's import is stored as the cache's error (in a
// transaction of its own) and ends the cycle; later errors end it unrecorded.
Json sync(Store& store, const Steps& steps, const google_cache::Status& status = {});

// Starts cycles on one background worker at a time, polls, and backs off. Owned by
// the running till; one per ledger. Its threads are workers of the given Workers,
// which must be stopped before the scheduler goes.
class Scheduler {
public:
    struct Config {
        std::filesystem::path ledger;  // tixel.sqlite
        Steps steps;
        std::function<bool(Store&)> enabled;  // the connection is switched on
        store_checks::Checks pending;         // the queues' pending work, in order
    };
    Scheduler(sync_state::SyncState& state, Workers& workers, Config config);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts one cycle unless a back-off or a cycle runs; returns at once, true when
    // it started one.
    bool refresh();
    // A new sale waits for delivery: one more cycle after the running one.
    bool request_sales_sync();
    // One poll: a cycle when the connection is on and the till is in use or work waits.
    bool poll_once();
    // The poller, on a worker of its own until the workers' stop signal.
    bool start_polling();

    bool pending_operations(Store& store) const;
    google_cache::Status status(Store& store) const;
    Json cache(Store& store) const { return google_cache::cache(store, status(store)); }

private:
    void run_cycle();
    void poll_loop(const StopSignal& stop);
    double next_wait() const;

    sync_state::SyncState& state_;
    Workers& workers_;
    Config config_;
    std::string key_;  // the back-off's key: the ledger path as text
};

}  // namespace mealtix::sync_cycle
