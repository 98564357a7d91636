/*
 * Runs one sync cycle over the ledger and schedules such cycles on background workers. sync runs
 * the first step list, reads the snapshot, runs the second list and returns the cache, while
 * CYCLE.failure carries a connection failure that a step caught to the next flagged check and on
 * to the back-off. Scheduler takes the SyncState lock in refresh, on the caller's thread, and
 * run_cycle gives it back on the worker, so cycles never overlap. Polls, new sales and the end of
 * a cycle all go through refresh.
 */
#include "google/sync_cycle.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/errors.hpp"
#include "google/apps_script_api.hpp"
#include "google/pending_operations.hpp"
#include "ledger/store.hpp"

namespace mealtix::sync_cycle {

namespace {

using apps_script_api::CYCLE;
using namespace std::chrono_literals;

constexpr auto kPollPeriod = 60s;
constexpr auto kWaitSlice = 500ms;

void fail_when_marked() {
    if (CYCLE.failure) throw *CYCLE.failure;
}

// A step without a feature is unconditional. For the others the snapshot is read from the store
// again each time, so the second list goes by what the import has just stored; with no snapshot
// the feature is off.
bool feature_on(Store& store, const char* feature) {
    if (!feature) return true;
    const auto snapshot = google_cache::stored_snapshot(store);
    return snapshot && json::member(*snapshot, feature) == 1;
}

void run_steps(Store& store, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (step.run && feature_on(store, step.feature)) step.run(store);
        // The check also follows a step that was skipped or is empty, so a failure marked earlier
        // still ends the cycle here.
        if (step.check_failure) fail_when_marked();
    }
}

}  // namespace

std::string_view name(Queue queue) {
    switch (queue) {
        case Queue::ReserveTransfers: return "reserve-transfers";
        case Queue::SaleFollowups: return "sale-followups";
        case Queue::MonthlyFollowups: return "monthly-followups";
        case Queue::SaleChanges: return "sale-changes";
        case Queue::MonthlyCancellations: return "monthly-cancellations";
        case Queue::ReturnArchive: return "return-archive";
        case Queue::TransferRetirements: return "transfer-retirements";
        case Queue::RefundAttemptRetirements: return "refund-attempt-retirements";
        case Queue::Refunds: return "refunds";
        case Queue::ParentOrderCompletions: return "parent-order-completions";
    }
    return "";
}

std::string_view name(Action action) {
    switch (action) {
        case Action::Drain: return "drain";
        case Action::Advance: return "advance";
        case Action::Reconcile: return "reconcile";
    }
    return "";
}

void Steps::fill(Queue queue, Action action, StepFn fn) {
    bool found = false;
    for (auto* list : {&first, &second})
        for (Step& step : *list)
            if (step.queue == queue && step.action == action) {
                step.run = fn;
                found = true;
            }
    if (!found)
        throw std::logic_error("the sync cycle has no " + std::string(name(action)) + " of " +
                               std::string(name(queue)));
}

Steps standard_steps() {
    constexpr const char* kTransfers = "reserveSalesImportVersion";
    const auto step = [](Queue queue, Action action, const char* feature = nullptr, bool check_failure = false) {
        return Step{queue, action, {}, feature, check_failure};
    };
    Steps steps;
    steps.first = {
        step(Queue::ReserveTransfers, Action::Drain, kTransfers),
        step(Queue::SaleFollowups, Action::Advance),
        step(Queue::MonthlyFollowups, Action::Advance),
        step(Queue::SaleChanges, Action::Drain),
        // The archive, the retirements and the snapshot wait while the connection fails.
        step(Queue::MonthlyCancellations, Action::Drain, nullptr, true),
        step(Queue::ReturnArchive, Action::Drain),
        step(Queue::TransferRetirements, Action::Drain),
        step(Queue::RefundAttemptRetirements, Action::Drain),
    };
    steps.second = {
        step(Queue::ReserveTransfers, Action::Drain, kTransfers, true),
        step(Queue::Refunds, Action::Drain, nullptr, true),
        step(Queue::SaleFollowups, Action::Advance),
        step(Queue::MonthlyFollowups, Action::Advance),
        step(Queue::SaleChanges, Action::Drain),
        step(Queue::MonthlyCancellations, Action::Reconcile),
        step(Queue::ParentOrderCompletions, Action::Drain),
    };
    return steps;
}

Json sync(Store& store, const Steps& steps, const google_cache::Status& status) {
    google_cache::initialize(store);
    // A mark left on this thread by an earlier cycle would otherwise end this one at its first
    // check.
    CYCLE.failure.reset();
    try {
        run_steps(store, steps.first);
        if (steps.read_snapshot) steps.read_snapshot(store);
    } catch (const RuleError& e) {
        // The status then shows why the snapshot is old; the old one stays.
        google_cache::record_error(store, e.what());
        throw;
    }
    run_steps(store, steps.second);
    return google_cache::cache(store, status);
}

Scheduler::Scheduler(sync_state::SyncState& state, Workers& workers, Config config)
    : state_(state), workers_(workers), config_(std::move(config)), key_(config_.ledger.string()) {}

bool Scheduler::refresh() {
    if (state_.retries.remaining(key_) > 0) return false;
    if (!state_.try_lock()) return false;
    // Cleared only once the lock is held and before the worker starts: a sale that arrives later
    // sets it again and is seen at the end of the cycle.
    state_.sale_wake.clear();
    bool started = false;
    try {
        started = workers_.start("google-sync", [this](const StopSignal&) { run_cycle(); });
    } catch (...) {
        // No cycle will run to release the lock, so it is given back here; otherwise every later
        // refresh would return false.
        state_.unlock();
        throw;
    }
    if (!started) state_.unlock();  // shutting down
    return started;
}

bool Scheduler::request_sales_sync() {
    // Set before refresh tries the lock: if a cycle holds it, that cycle looks at the flag after
    // unlocking and cannot miss this sale.
    state_.sale_wake.set();
    return refresh();
}

void Scheduler::run_cycle() {
    // sync resets the mark too, but opening the store can throw before that, and an old mark would
    // then count as a new failure.
    CYCLE.failure.reset();
    bool completed = false;
    {
        std::optional<Store> store;
        try {
            store.emplace(config_.ledger);
            sync(*store, config_.steps);
            completed = true;
        } catch (const GoogleConnectionError& e) {
            if (e.retryable) CYCLE.failure = e;
        } catch (...) {
            // Recorded by the cycle where it belongs; a later poll tries again.
        }
        // This also holds for a cycle that completed with a failure marked after its last check,
        // for instance in the second drain of the sale changes.
        if (CYCLE.failure && store) {
            try {
                google_cache::record_error(*store, CYCLE.failure->what());
            } catch (...) {
            }
        }
    }
    // A marked failure outweighs completion. A cycle ended by any other error does neither, so the
    // back-off count stays as it was.
    const bool failed = CYCLE.failure.has_value();
    if (failed) state_.retries.failed(key_);
    else if (completed) state_.retries.reset(key_);
    // The back-off is settled before this, so the next refresh and the woken poller both see it.
    // The refresh below needs the lock free.
    state_.unlock();
    state_.poll_wake.set();
    // Sales that arrived during this cycle cost exactly one more.
    if (state_.sale_wake.is_set() && !failed) refresh();
}

bool Scheduler::pending_operations(Store& store) const { return pending_operations::pending(config_.pending, store); }

google_cache::Status Scheduler::status(Store& store) const {
    google_cache::Status status;
    status.enabled = config_.enabled && config_.enabled(store);
    status.syncing = state_.syncing();
    status.polling_paused = state_.activity.paused() && !pending_operations(store);
    status.retry_in_seconds = state_.retries.remaining(key_);
    return status;
}

bool Scheduler::poll_once() {
    bool wanted = false;
    {
        Store store(config_.ledger);
        wanted = config_.enabled && config_.enabled(store) && (!state_.activity.paused() || pending_operations(store));
    }
    return wanted && refresh();
}

double Scheduler::next_wait() const {
    const double remaining = state_.retries.remaining(key_);
    return remaining > 0 ? remaining : std::chrono::duration<double>(kPollPeriod).count();
}

bool Scheduler::start_polling() {
    return workers_.start("google-poller", [this](const StopSignal& stop) { poll_loop(stop); });
}

void Scheduler::poll_loop(const StopSignal& stop) {
    using sync_state::MonoClock;
    const auto deadline_from_now = [this] {
        return state_.now() + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(next_wait()));
    };
    while (!stop.is_set()) {
        // Cleared before the poll, so the wake-up from a cycle that this poll starts is kept,
        // however quickly the cycle ends.
        state_.poll_wake.clear();
        try {
            poll_once();
        } catch (...) {
            // The poller goes on; the next poll tries again.
        }
        auto deadline = deadline_from_now();
        while (!stop.is_set() && state_.now() < deadline) {
            // The wait is cut into slices so that the stop signal and the clock are looked at
            // again about every half second. It is rounded up because a rest of 0.3 ms would
            // otherwise become a wait of zero and the loop would spin.
            const auto slice = std::min<MonoClock::duration>(deadline - state_.now(), kWaitSlice);
            if (state_.poll_wake.wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice))) {
                state_.poll_wake.clear();
                // The end of a cycle moves the deadline: a full 60 s from now, or the remaining
                // back-off if the cycle failed.
                deadline = deadline_from_now();
            }
        }
    }
}

}  // namespace mealtix::sync_cycle
