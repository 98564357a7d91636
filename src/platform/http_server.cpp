#include "platform/http_server.hpp"

#include "core/errors.hpp"
#include "platform/http_head.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mealtix::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr const char* kHeadersTooLarge = "Заглавките на заявката са твърде големи.";
constexpr const char* kShortBody = "Непълно тяло на заявката.";

// How long serve() waits for requests in flight after stop().
constexpr std::chrono::seconds kStopGrace{5};
// After the reply, unread input is drained for at most this long, so that closing
// with unread bytes does not reset the connection before the peer has the reply.
constexpr std::chrono::milliseconds kDrainLimit{1000};

// RFC 7231 IMF-fixdate, independent of the locale.
std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return out;
}

std::string reason_phrase(int status) {
    const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (text.empty() || text.front() == '<') return "Unknown";
    return std::string(text);
}

// A handler's header names and values go into the header block: no line breaks or controls.
std::string header_safe(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

struct State;

// One accepted connection, served on its own thread with its own io_context, so
// that every operation can be bounded by the stream's time-out.
class Connection {
public:
    Connection(std::unique_ptr<asio::io_context> ctx, tcp::socket socket, const Handler& handler,
               const Limits& limits)
        : ctx_(std::move(ctx)), stream_(std::move(socket)), handler_(handler), limits_(limits) {}

    void serve();

    // Runs one asynchronous operation to completion on this thread.
    template <class Start>
    error_code run(Start&& start) {
        error_code result = asio::error::would_block;
        start([&result](error_code ec, std::size_t) { result = ec; });
        ctx_->restart();
        ctx_->run();
        return result;
    }

    // The same, bounded by a timer that only cancels the operation: unlike the stream's
    // own time-out it leaves the socket open, so a refusal can still be sent.
    template <class Start>
    error_code run_for(std::chrono::milliseconds limit, Start&& start) {
        stream_.expires_never();
        auto& socket = stream_.socket();
        asio::steady_timer timer(*ctx_, limit);
        bool done = false;
        timer.async_wait([&](error_code ec) {
            error_code ignored;
            if (!ec && !done) socket.cancel(ignored);
        });
        error_code result = asio::error::would_block;
        start(socket, [&](error_code ec, std::size_t) {
            done = true;
            result = ec;
            timer.cancel();
        });
        ctx_->restart();
        ctx_->run();
        return result;
    }

    beast::tcp_stream& stream() { return stream_; }
    const Limits& limits() const { return limits_; }
    // From another thread: closes the socket on this connection's own thread, at once
    // while it waits for the peer, else at its next wait; the connection then ends.
    void cancel() {
        asio::post(*ctx_, [this] { close(); });
    }

private:
    void send(const Reply& reply);
    void send_error(int status, const char* message);
    void close();

    std::unique_ptr<asio::io_context> ctx_;  // must outlive the stream
    beast::tcp_stream stream_;
    const Handler& handler_;
    const Limits& limits_;
};

class ConnectionRequest final : public Request {
public:
    ConnectionRequest(Connection& conn, const bhttp::request<bhttp::empty_body>& head,
                      beast::flat_buffer& buffer)
        : conn_(conn),
          head_(head),
          buffer_(buffer),
          method_(head.method_string()),
          target_(head.target()) {}

    const std::string& method() const override { return method_; }
    const std::string& target() const override { return target_; }

    std::optional<std::string> header(const std::string& name) const override {
        auto it = head_.find(name);
        if (it == head_.end()) return std::nullopt;
        return std::string(it->value());
    }

    std::optional<std::uint64_t> content_length() const override { return http::content_length(head_); }

    std::string read_body(std::uint64_t max) override {
        if (body_taken_) throw std::logic_error("request body already read");
        body_taken_ = true;
        std::string body(static_cast<std::size_t>(body_length(head_, max)), '\0');
        // The header read may already have taken the first bytes of the body.
        const std::size_t have = std::min<std::size_t>(buffer_.size(), body.size());
        if (have > 0) {
            std::memcpy(body.data(), buffer_.data().data(), have);
            buffer_.consume(have);
        }
        if (have < body.size()) {
            auto ec = conn_.run_for(conn_.limits().io_timeout, [&](auto& socket, auto handler) {
                asio::async_read(socket, asio::buffer(body.data() + have, body.size() - have),
                                 std::move(handler));
            });
            if (ec) throw InputError(kShortBody);
        }
        return body;
    }

private:
    Connection& conn_;
    const bhttp::request<bhttp::empty_body>& head_;
    beast::flat_buffer& buffer_;
    std::string method_;
    std::string target_;
    bool body_taken_ = false;
};

void Connection::serve() {
    beast::flat_buffer buffer;
    HeadParser parser;
    limit_head(parser, limits_.header_bytes);

    stream_.expires_after(limits_.header_timeout);
    auto ec = run([&](auto handler) {
        bhttp::async_read_header(stream_, buffer, parser, std::move(handler));
    });
    if (ec) {
        switch (read_failure(ec)) {
            case HeadFailure::too_large: send_error(431, kHeadersTooLarge); break;
            case HeadFailure::bad_request: send_error(400, kBadRequest); break;
            default: close(); break;
        }
        return;
    }

    const auto& head = parser.get();
    if (!acceptable(head)) {
        send_error(400, kBadRequest);
        return;
    }

    std::optional<Reply> reply;
    try {
        ConnectionRequest request(*this, head, buffer);
        reply = handler_(request);
    } catch (...) {
        // The routes answer their own errors; anything escaping them gets no reply.
        close();
        return;
    }
    if (!reply) {
        close();
        return;
    }
    send(*reply);
}

void Connection::send(const Reply& reply) {
    const int status = (reply.status >= 100 && reply.status <= 999) ? reply.status : 500;
    std::string head;
    head.reserve(256);
    head += "HTTP/1.0 ";
    head += std::to_string(status);
    head += ' ';
    head += reason_phrase(status);
    head += "\r\nContent-Type: ";
    head += header_safe(reply.content_type);
    head += "\r\nContent-Length: ";
    head += std::to_string(reply.body.size());
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += header_safe(name);
        head += ": ";
        head += header_safe(value);
        head += "\r\n";
    }
    head += "Date: ";
    head += http_date();
    head += "\r\nConnection: close\r\n\r\n";

    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(reply.body)};
    stream_.expires_after(limits_.io_timeout);
    auto ec = run([&](auto handler) { asio::async_write(stream_, buffers, std::move(handler)); });
    if (ec) {
        close();
        return;
    }
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);

    // Lingering close: wait for the peer to finish, discarding what it still sends.
    stream_.expires_after(std::min<std::chrono::milliseconds>(limits_.io_timeout, kDrainLimit));
    std::array<char, 16384> scratch;
    while (!run([&](auto handler) {
        stream_.async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
    close();
}

void Connection::send_error(int status, const char* message) {
    Reply reply;
    reply.status = status;
    reply.body = error_body(message);
    send(reply);
}

void Connection::close() {
    error_code ignored;
    stream_.socket().close(ignored);
}

// Shared by the Server and its connection threads.
struct State : std::enable_shared_from_this<State> {
    State(Handler h, Limits l) : handler(std::move(h)), limits(l) {
        if (limits.max_connections == 0) limits.max_connections = 1;
    }

    Handler handler;
    Limits limits;
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    asio::steady_timer retry_timer{ctx};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool serving = false;
    bool paused = false;  // accepting waits for a free slot
    std::size_t active = 0;
    struct Running {
        std::thread thread;
        std::weak_ptr<Connection> connection;
    };
    std::unordered_map<std::thread::id, Running> threads;
    std::vector<std::thread::id> finished;

    // Joins the connection threads that have ended. On the serve() thread only.
    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex);
            for (auto id : finished) {
                auto it = threads.find(id);
                if (it == threads.end()) continue;
                done.push_back(std::move(it->second.thread));
                threads.erase(it);
            }
            finished.clear();
        }
        for (auto& t : done) t.join();
    }

    // On the serve() thread (inside ctx.run()).
    void accept_next() {
        reap();
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            if (active >= limits.max_connections) {
                paused = true;
                return;
            }
        }
        auto conn_ctx = std::make_unique<asio::io_context>();
        auto& target = *conn_ctx;
        acceptor.async_accept(target, [this, conn_ctx = std::move(conn_ctx)](
                                          error_code ec, tcp::socket socket) mutable {
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                // Out of descriptors or a connection aborted while queued: try again soon.
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](error_code e) {
                    if (!e) accept_next();
                });
                return;
            }
            start_connection(std::move(conn_ctx), std::move(socket));
            accept_next();
        });
    }

    void start_connection(std::unique_ptr<asio::io_context> conn_ctx, tcp::socket socket) {
        auto conn = std::make_shared<Connection>(std::move(conn_ctx), std::move(socket), handler,
                                                 limits);
        std::weak_ptr<Connection> watch = conn;
        std::lock_guard lock(mutex);
        try {
            std::thread t([self = shared_from_this(), conn = std::move(conn)]() mutable {
                try {
                    conn->serve();
                } catch (...) {
                }
                conn.reset();
                self->connection_ended(std::this_thread::get_id());
            });
            ++active;
            auto id = t.get_id();
            threads.emplace(id, Running{std::move(t), std::move(watch)});
        } catch (const std::system_error&) {
            // No thread for it: the connection is dropped and closed with conn.
        }
    }

    void connection_ended(std::thread::id id) {
        std::lock_guard lock(mutex);
        --active;
        finished.push_back(id);
        changed.notify_all();
        if (paused) {
            paused = false;
            asio::post(ctx, [this] { accept_next(); });
        }
    }

    void close_listener() {
        error_code ignored;
        acceptor.close(ignored);
        retry_timer.cancel();
        work.reset();
    }
};

}  // namespace

std::string error_body(const std::string& message) {
    return "{\"error\": " +
           nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "}";
}

struct Server::Impl {
    std::shared_ptr<State> state;
};

Server::Server(const std::string& host, std::uint16_t port, Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>()) {
    auto state = std::make_shared<State>(std::move(handler), limits);
    const std::string where = host + ":" + std::to_string(port);

    error_code ec;
    tcp::endpoint endpoint;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, port);
    } else {
        tcp::resolver resolver(state->ctx);
        auto results = resolver.resolve(host, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty())
            throw std::runtime_error("Cannot resolve HTTP server address " + where + ": " +
                                     (ec ? ec.message() : std::string("no address")));
        endpoint = results.begin()->endpoint();
    }

    auto& acceptor = state->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) throw std::runtime_error("Cannot open HTTP server socket: " + ec.message());
#ifndef _WIN32
    // Lets a restarted till bind while old connections sit in TIME_WAIT; on POSIX a
    // port another socket listens on still cannot be bound. (On Windows the option
    // would allow exactly that, so it stays off there.)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) throw std::runtime_error("Cannot listen on " + where + ": " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("Cannot listen on " + where + ": " + ec.message());
    state->port = acceptor.local_endpoint().port();
    impl_->state = std::move(state);
}

Server::~Server() {
    stop();
    auto& s = *impl_->state;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.serving; });
}

std::uint16_t Server::port() const { return impl_->state->port; }

void Server::serve() {
    auto& s = *impl_->state;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped || s.serving) return;
        s.serving = true;
    }
    s.work.emplace(s.ctx.get_executor());
    asio::post(s.ctx, [&s] { s.accept_next(); });
    for (;;) {
        try {
            s.ctx.run();
            break;
        } catch (...) {
            // A failure inside the accept loop must not end serving.
        }
    }

    {
        std::unique_lock lock(s.mutex);
        s.changed.wait_for(lock, kStopGrace, [&] { return s.active == 0; });
    }
    s.reap();
    std::vector<std::thread> late;
    {
        std::lock_guard lock(s.mutex);
        // Still busy after the grace period: their sockets are closed, so that one
        // waiting for its peer ends now and one inside its handler after it; then joined.
        for (auto& [id, running] : s.threads) {
            if (const auto connection = running.connection.lock()) connection->cancel();
            late.push_back(std::move(running.thread));
        }
        s.threads.clear();
    }
    for (auto& t : late) t.join();
    {
        std::lock_guard lock(s.mutex);
        s.finished.clear();
        s.serving = false;
        s.changed.notify_all();
    }
}

void Server::stop() {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    s.changed.notify_all();
    if (s.serving)
        asio::post(s.ctx, [&s] { s.close_listener(); });
    else
        s.close_listener();
}

}  // namespace mealtix::http
