#pragma once
// The background threads of the running till and their one stop signal. Every
// thread the till starts besides the request threads is started here, so that
// shutdown sets the signal once and joins them all; nothing is left detached.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/stop_signal.hpp"

namespace mealtix {

class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Stops and joins what is still running.
    ~Workers();

    // Runs fn(signal) on a thread of its own named `name` (the system may shorten it).
    // A worker waits on the signal instead of sleeping and returns soon after it is set.
    // False once stop() has begun: nothing is started then. Workers that have ended
    // by themselves are joined first.
    bool start(std::string name, std::function<void(const StopSignal&)> fn);

    // Sets the signal, then joins every worker.
    void stop();

    const StopSignal& signal() const { return stop_; }
    // Workers not yet ended (ended ones are joined here).
    std::size_t running();

    // How long a worker may take to end after the signal.
    static constexpr std::chrono::milliseconds stop_limit{500};

private:
    struct Worker {
        std::string name;
        std::thread thread;
        bool done = false;
    };
    void reap();

    StopSignal stop_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace mealtix
