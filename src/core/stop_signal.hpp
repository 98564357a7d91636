#pragma once
// The shared stop signal of the background workers: set once at shutdown; a worker
// waits on it instead of sleeping so that it ends within moments.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mealtix {

class StopSignal {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits up to the given time; true when the signal was set.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stopped_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace mealtix
