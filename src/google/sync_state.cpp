/*
 * Keeps the shared timing and signalling state of synchronisation behind mutexes. RetrySchedule
 * and ActivityGate do their arithmetic on an injected clock, while an Event waits in real time.
 * SyncState::syncing only probes the sync lock that try_lock and unlock manage.
 */
#include "google/sync_state.hpp"

#include <algorithm>

namespace mealtix::sync_state {

MonoClock::time_point steady_now() { return MonoClock::now(); }

void RetrySchedule::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
}

double RetrySchedule::remaining(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return 0;
    const std::chrono::duration<double> left = found->second.deadline - now_();
    return std::max(0.0, left.count());
}

double RetrySchedule::failed(const std::string& path) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[path];
    entry.count += 1;
    // The count goes up first, so failures give 2, 8, then 60 for the third and later ones; only
    // reset starts the row again.
    const double delay = entry.count == 1 ? 2 : entry.count == 2 ? 8 : 60;
    entry.deadline = now_() + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(delay));
    return delay;
}

ActivityGate::ActivityGate(MonoNow now) : now_(std::move(now)), last_(now_()) {}

bool ActivityGate::touch() {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const bool was_paused = now - last_ >= idle_limit;
    last_ = now;
    return was_paused;
}

bool ActivityGate::paused() const {
    std::lock_guard lock(mutex_);
    return now_() - last_ >= idle_limit;
}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
}

bool SyncState::syncing() {
    // Probes by taking the lock and giving it back at once. The caller must not hold it, since
    // try_lock on a std::mutex the same thread owns is undefined.
    if (!lock_.try_lock()) return true;
    lock_.unlock();
    return false;
}

}  // namespace mealtix::sync_state
