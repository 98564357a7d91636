#pragma once
// The process-wide state of synchronisation: the sync lock, the two wake-ups, the
// back-off per ledger and the idle gate. One instance lives in the running till and
// is handed to whatever needs it; tests make their own with a clock of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace mealtix::sync_state {

using MonoClock = std::chrono::steady_clock;
using MonoNow = std::function<MonoClock::time_point()>;
MonoClock::time_point steady_now();

// Consecutive failures per ledger path and when the back-off ends: 2, 8, then 60 s.
class RetrySchedule {
public:
    explicit RetrySchedule(MonoNow now = steady_now) : now_(std::move(now)) {}
    void reset(const std::string& path);
    // Seconds left of the back-off; 0 when none runs.
    double remaining(const std::string& path) const;
    // Counts one more failure; the new delay in seconds.
    double failed(const std::string& path);

private:
    struct Entry {
        int count = 0;
        MonoClock::time_point deadline;
    };
    MonoNow now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Time of the last user activity; paused after 300 idle seconds.
class ActivityGate {
public:
    static constexpr std::chrono::seconds idle_limit{300};
    explicit ActivityGate(MonoNow now = steady_now);
    // Whether the gate was paused before this touch.
    bool touch();
    bool paused() const;

private:
    MonoNow now_;
    mutable std::mutex mutex_;
    MonoClock::time_point last_;
};

// A flag that stays set until cleared, with a bounded wait for it.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits up to timeout; true when the event is set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

struct SyncState {
    explicit SyncState(MonoNow now = steady_now) : retries(now), activity(now), now(std::move(now)) {}
    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;

    // The sync lock: only ever taken without waiting.
    bool try_lock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }
    // Whether a cycle (or a connection change) holds the lock right now.
    bool syncing();

    Event sale_wake;  // a new sale asked for delivery; cleared when a cycle starts
    Event poll_wake;  // re-arms the poller's timer
    RetrySchedule retries;
    ActivityGate activity;
    MonoNow now;

private:
    std::mutex lock_;
};

// Holds the sync lock taken by try_lock for one scope.
class HeldLock {
public:
    explicit HeldLock(SyncState& state) : state_(state) {}
    ~HeldLock() { state_.unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    SyncState& state_;
};

}  // namespace mealtix::sync_state
