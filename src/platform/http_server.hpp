#pragma once
// Loopback HTTP/1.0 server: one thread per accepted connection, one request per
// connection, replies with Connection: close. Header size is limited; the body is
// read only when the handler asks for it, as exactly Content-Length bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mealtix::http {

struct Reply {
    int status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    // Further headers of this reply, after the ones every reply carries.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// One request as seen by the handler.
class Request {
public:
    virtual ~Request() = default;
    virtual const std::string& method() const = 0;   // "GET", "POST", ...
    virtual const std::string& target() const = 0;   // request target as sent
    // Header value by case-insensitive name; nullopt when absent.
    virtual std::optional<std::string> header(const std::string& name) const = 0;
    // Content-Length as sent (0 when absent); nullopt when it is malformed.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // Reads the body: exactly Content-Length bytes. Fails (InputError) when the
    // length is above max, the peer sends less, or the time-out passes; the
    // connection stays open for the refusal.
    virtual std::string read_body(std::uint64_t max) = 0;
};

// The handler's reply; nullopt closes the connection without a reply.
using Handler = std::function<std::optional<Reply>(Request&)>;

struct Limits {
    std::size_t header_bytes = 16 * 1024;          // request line and headers together
    // From accept to the end of the headers. A browser sends them at once; a short limit
    // lets a crowd of idle connections drain before it blocks the till for long.
    std::chrono::milliseconds header_timeout{5000};
    std::chrono::milliseconds io_timeout{30000};     // the body, and the reply's write
    std::size_t max_connections = 256;               // served at once; more wait to be accepted
};

// The JSON error body used by the server and the routes: {"error": text}.
std::string error_body(const std::string& message);

class Server {
public:
    // Binds host:port (port 0: the system chooses) at construction; fails when taken.
    Server(const std::string& host, std::uint16_t port, Handler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Accepts and serves until stop(); then waits for the requests in flight.
    void serve();
    // Thread-safe; the listening socket is closed and serve() returns.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mealtix::http
