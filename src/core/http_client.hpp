#pragma once
// The one HTTPS client of the till (libcurl). Every request is bounded: a time-out for
// the whole call, a byte limit counted as the body arrives (chunked and compressed
// bodies too), no redirect followed, no proxy unless the caller names one, TLS peers
// and host names verified. It refuses to start inside an open SQLite write
// transaction, so a slow network never holds the ledger.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/stop_signal.hpp"

namespace mealtix::http_client {

struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    std::chrono::milliseconds timeout{30000};
    std::size_t max_bytes = 1 << 20;  // the longest body accepted
    std::optional<std::string> proxy;  // none: no proxy, whatever the environment says
    // When set, the call ends within a tenth of a second as a network failure (shutdown).
    const StopSignal* stop = nullptr;
};

struct Response {
    long status = 0;
    std::string body;
};

class HttpError : public std::runtime_error {
public:
    enum class Kind {
        Timeout,   // the call's time-out ran out
        Network,   // no connection, a broken one, TLS refused, a malformed URL
        Status,    // an answer outside 2xx (redirects included: they are never followed)
        TooLarge,  // the body went past max_bytes; reading stopped there
    };
    HttpError(Kind kind, const std::string& message, long status = 0, std::string body = {})
        : std::runtime_error(message), kind(kind), status(status), body(std::move(body)) {}
    Kind kind;
    long status;       // the HTTP status when one was received
    std::string body;  // what was read of the body (at most max_bytes + 1 bytes)
};

// Sends the request and returns a 2xx answer; every other outcome is an HttpError.
// A status failure is reported before a body that was too large.
Response send(const Request& request);

}  // namespace mealtix::http_client
