/*
 * Runs named background threads and sees to their joining. A worker's last step is to set its done
 * flag under the mutex; reap(), called by start() and running(), moves flagged workers out of the
 * list and joins them. stop() first bars new workers and takes the whole list, then sets the
 * signal and joins.
 */
#include "core/workers.hpp"

#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace mealtix {

namespace {

void name_this_thread(const std::string& name) {
#if defined(__linux__)
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.c_str());
#endif
}

}  // namespace

Workers::~Workers() { stop(); }

bool Workers::start(std::string name, std::function<void(const StopSignal&)> fn) {
    reap();
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto worker = std::make_unique<Worker>();
    worker->name = std::move(name);
    Worker* self = worker.get();
    workers_.push_back(std::move(worker));
    try {
        // The mutex is held until the thread object is assigned. The new thread needs it to set
        // done, so reap() cannot find a finished worker whose thread member is still empty.
        self->thread = std::thread([this, self, fn = std::move(fn)] {
            name_this_thread(self->name);
            try {
                fn(stop_);
            } catch (...) {
                // A worker records its own failures; an escaped one ends only this worker.
            }
            std::lock_guard done(mutex_);
            self->done = true;
        });
    } catch (...) {
        workers_.pop_back();
        throw;
    }
    return true;
}

void Workers::reap() {
    std::vector<std::unique_ptr<Worker>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : ended) w->thread.join();
}

std::size_t Workers::running() {
    reap();
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void Workers::stop() {
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        all.swap(workers_);
    }
    stop_.set();
    // Joined without the mutex: each worker still has to take it to set done, and holding it here
    // would deadlock.
    for (auto& w : all)
        if (w->thread.joinable()) w->thread.join();
}

}  // namespace mealtix
