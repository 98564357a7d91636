/*
 * Runs a real Server on a loopback port and checks the bytes it sends back. The fixture runs
 * serve() on a second thread, a raw client writes hand-made requests, and a small parser splits
 * each reply into status line, headers and body. A test sets its handler and limits first and then
 * calls start(), because connection threads read the handler without a lock from then on. Replies
 * are read until the peer closes, so a test can tell an error reply from a connection closed in
 * silence. Teardown stops the server and expects serve() to return.
 */
#include "platform/http_server.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace mealtix::http {
namespace {

using namespace std::chrono_literals;

// A raw loopback client, so that tests can send bytes no HTTP library would.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};  // a broken server fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Success means only that the kernel queued the connection on a listening socket. No
        // accept() has to have happened, so a client can connect before serve() runs.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        // send() may take only part of a large buffer, as with the 20 MB body below, so the loop
        // goes on from the first unsent byte.
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE
            // would end the whole test program.
            auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A failed write is not reported here. The server may refuse a request while bytes are
            // still on their way, and the test judges by the reply.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes only the sending half: the server sees the end of the request, while its reply can
    // still be received.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (or the 5 s guard passes).
    std::string receive_all() {
        std::string out;
        char buf[65536];
        for (;;) {
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close, a negative value an error or the receive time-out. All
            // three end the loop alike, so tests that expect an empty result to mean "closed" also
            // measure the time.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Headers stay a list in the order received, so a header sent twice remains visible to the tests.
struct Parsed {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names with their exact case and returns the first match. The marker for a missing
    // header keeps it apart from one with an empty value.
    std::string get(const std::string& name) const {
        for (auto& [k, v] : headers)
            if (k == name) return v;
        return "<absent>";
    }
};

// Splits at the first blank line: "HTTP/1.0 200 OK\r\nDate: x\r\n\r\nhi" gives the status line,
// one header and the body "hi". Without a blank line all fields stay empty, so the caller's
// comparisons fail instead of reading a half reply.
Parsed parse_reply(const std::string& raw) {
    Parsed p;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return p;
    p.body = raw.substr(end + 4);
    std::string head = raw.substr(0, end);
    // pos stays on the line break before the next header. The break after the last header was cut
    // off with the blank line, so that header runs to the end of head, and npos ends the loop.
    std::size_t pos = head.find("\r\n");
    p.status_line = head.substr(0, pos);
    while (pos != std::string::npos) {
        auto next = head.find("\r\n", pos + 2);
        auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                   : next - pos - 2);
        auto colon = line.find(": ");
        p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    return p;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_imf_fixdate(const std::string& s) {
    // Each name takes three letters and a space, so a real name starts at a multiple of 4: "Wed"
    // is at 8. A match across two names, such as "onT", cannot occur because of the space, and
    // npos leaves remainder 3, so an unknown name is rejected.
    static const std::string days = "Mon Tue Wed Thu Fri Sat Sun";
    static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    // The shape is 29 characters long too, which keeps every index below in range.
    if (s.size() != 29) return false;
    // d stands for a digit, w and m for letters that the name lookup checks at the end; every
    // other character must match as written.
    const std::string shape = "www, dd mmm dddd dd:dd:dd GMT";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // isdigit() is undefined for negative values, which a plain char may hold.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i]))
                            : (shape[i] != 'w' && shape[i] != 'm' && s[i] != shape[i]))
            return false;
    }
    return days.find(s.substr(0, 3)) % 4 == 0 && months.find(s.substr(8, 3)) % 4 == 0;
}

// One request on its own connection. It returns when the server closes, or when the client's
// receive guard passes.
std::string exchange(std::uint16_t port, const std::string& request) {
    Client c(port);
    c.send(request);
    return c.receive_all();
}

const std::string kGet = "GET /api/local-ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Keeps the server, its serving thread and the current handler for one test.
class HttpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so tests do not collide. The wrapper looks
    // handler_ up at each request, but assigning it after this call would race with the connection
    // threads.
    void start(Limits limits = {}) {
        server_ = std::make_unique<Server>(
            "127.0.0.1", 0,
            [this](Request& r) -> std::optional<Reply> {
                // Counted before the handler runs, so a handler that throws is counted too.
                ++calls_;
                return handler_(r);
            },
            limits);
        serving_ = std::async(std::launch::async, [this] { server_->serve(); });
    }
    // Also runs after tests that have already stopped the server, so stop() is called twice there.
    // wait_for() leaves the future usable, which makes the second wait valid.
    void TearDown() override {
        if (!server_) return;
        server_->stop();
        EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready);
    }
    std::uint16_t port() const { return server_->port(); }

    // The next request still gets through.
    void expect_still_serving() {
        // This request passes through handler_ as well: it adds one to calls_, and a test's own
        // handler must answer a plain GET with 200.
        auto reply = parse_reply(exchange(port(), kGet));
        EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    }

    std::function<std::optional<Reply>(Request&)> handler_ = [](Request&) {
        return Reply{200, "application/json; charset=utf-8", "{\"ok\": true}"};
    };
    // Atomic because connection threads raise it while the test thread reads it.
    std::atomic<int> calls_{0};
    std::unique_ptr<Server> server_;
    // Declared last and so destroyed first: a future from std::async waits in its destructor, so
    // serve() has returned before server_ goes away.
    std::future<void> serving_;
};

TEST(ErrorBody, KeepsUtf8AndEscapesQuotes) {
    EXPECT_EQ(error_body("Невалидна заявка."), "{\"error\": \"Невалидна заявка.\"}");
    // The quote and the line feed must come out as two-character escapes, or the reply would not
    // be valid JSON.
    EXPECT_EQ(error_body("a \"b\"\n"), "{\"error\": \"a \\\"b\\\"\\n\"}");
}

TEST_F(HttpServerTest, GetAndPostReachHandlerAndReplyCarriesExactlyTheHeaders) {
    // Copies of what the handler saw. The Request belongs to the connection's thread, so the
    // checks run on these copies later.
    struct Seen {
        std::string method, target, body;
        std::optional<std::string> token, missing;
        std::optional<std::uint64_t> length;
    };
    std::mutex m;
    std::vector<Seen> seen;
    handler_ = [&](Request& r) -> std::optional<Reply> {
        // The request spells the name x-tixel-TOKEN, so finding it here shows that case is
        // ignored.
        Seen s{r.method(), r.target(), "", r.header("X-Tixel-Token"), r.header("X-None"),
               r.content_length()};
        if (r.method() == "POST") s.body = r.read_body(1000);
        std::lock_guard lock(m);
        seen.push_back(s);
        if (r.method() == "POST") return Reply{404, "text/plain; charset=utf-8", "не е тук"};
        // Relies on the defaults of Reply: status 200, the JSON content type and an empty body,
        // all checked below.
        return Reply{};
    };
    start();

    // This exchange ends before the POST connection opens, which fixes the order of the two
    // entries in seen.
    auto get = parse_reply(
        exchange(port(), "GET /api/state?x=1 HTTP/1.0\r\nx-tixel-TOKEN: abc\r\n\r\n"));
    // Cyrillic letters take two bytes each in UTF-8, so this body has 16 characters but 20 bytes.
    // Content-Length must count the bytes.
    const std::string body = "{\"name\": \"Иван\"}";
    // The body arrives in two parts after the headers, the first with the headers.
    Client c(port());
    c.send("POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    // The pause lets the server take the first five bytes alone; without it both parts could
    // arrive in a single read.
    std::this_thread::sleep_for(50ms);
    c.send(body.substr(5));
    auto post = parse_reply(c.receive_all());

    // ASSERT, because the lines below index both entries. The lock is not needed any more: both
    // replies have arrived, so both handlers are done with seen.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/state?x=1");
    EXPECT_EQ(seen[0].token, "abc");
    EXPECT_EQ(seen[0].missing, std::nullopt);
    EXPECT_EQ(seen[0].length, 0u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].length, body.size());
    EXPECT_EQ(seen[1].body, body);

    EXPECT_EQ(get.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(post.status_line, "HTTP/1.0 404 Not Found");
    for (auto* reply : {&get, &post}) {
        std::vector<std::string> names;
        for (auto& [k, v] : reply->headers) names.push_back(k);
        std::sort(names.begin(), names.end());
        // Comparing the whole sorted list catches an extra, missing or repeated header, while
        // their order in the reply stays free.
        EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Connection", "Content-Length",
                                                   "Content-Type", "Date",
                                                   "X-Content-Type-Options"}));
        EXPECT_EQ(reply->get("Cache-Control"), "no-store");
        EXPECT_EQ(reply->get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply->get("Connection"), "close");
        // Bytes again: the POST reply's text has 8 characters and 14 bytes.
        EXPECT_EQ(reply->get("Content-Length"), std::to_string(reply->body.size()));
        EXPECT_TRUE(is_imf_fixdate(reply->get("Date"))) << reply->get("Date");
    }
    EXPECT_EQ(get.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(post.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(post.body, "не е тук");
}

TEST_F(HttpServerTest, LargeBodyIsReadWhole) {
    handler_ = [](Request& r) -> std::optional<Reply> {
        // The maximum lies above the 20,000,000 bytes sent, so the size check does not refuse this
        // body.
        auto body = r.read_body(25'000'000);
        bool pattern = true;
        // Every 4096th byte holds a letter that follows from its offset: 8192 / 4096 = 2 gives
        // 'c', and after 26 steps 'a' comes again. A block lost or out of place breaks the pattern
        // even when the total size is right.
        for (std::size_t i = 0; i < body.size(); i += 4096)
            pattern = pattern && body[i] == static_cast<char>('a' + (i / 4096) % 26);
        return Reply{200, "text/plain", std::to_string(body.size()) + (pattern ? " ok" : " bad")};
    };
    start();
    std::string body(20'000'000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096)
        body[i] = static_cast<char>('a' + (i / 4096) % 26);
    auto reply = parse_reply(exchange(
        port(), "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body));
    EXPECT_EQ(reply.body, "20000000 ok");
}

// read_body refusals reach the handler as InputError; here it answers with the text.
TEST_F(HttpServerTest, ReadBodyRefusals) {
    std::mutex m;
    std::string refusal;
    handler_ = [&](Request& r) -> std::optional<Reply> {
        try {
            return Reply{200, "text/plain", r.read_body(100)};
        } catch (const InputError& e) {
            std::lock_guard lock(m);
            refusal = e.what();
            return Reply{400, "application/json; charset=utf-8", error_body(e.what())};
        }
    };
    Limits limits;
    // Short enough for the stalled case to end within its 2500 ms, and longer than the 500 ms
    // allowed for the cases that must not wait.
    limits.io_timeout = 1s;
    start(limits);

    const std::string size = "Невалиден размер на файла";
    const std::string shortened = "Непълно тяло на заявката.";
    struct Case {
        const char* name;
        std::string request;
        bool end_sending;
        // Empty means that the body is read successfully; the status line is then not compared.
        std::string expected_refusal;
        std::string expected_body;
        // Tells a refusal given at once from one that came only after the one-second time-out.
        std::chrono::milliseconds at_most;
    };
    const std::vector<Case> cases = {
        // Refused at once, without waiting for the body (which never comes).
        {"above max", "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", false, size,
         error_body(size), 500ms},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         false, "Невалидна заявка.", error_body("Невалидна заявка."), 500ms},
        // Three of ten bytes, then a stall: the time-out ends the read, the refusal is sent.
        {"short body, stall", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false,
         shortened, error_body(shortened), 2500ms},
        // Three of ten bytes, then the end of the peer's side: refused at once.
        {"short body, end", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
         shortened, error_body(shortened), 500ms},
        {"exact", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, "", "abc", 500ms},
        {"no length", "POST / HTTP/1.0\r\n\r\n", false, "", "", 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusal.clear();
        Client client(port());
        auto started = std::chrono::steady_clock::now();
        client.send(c.request);
        if (c.end_sending) client.end_sending();
        auto reply = parse_reply(client.receive_all());
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(reply.body, c.expected_body);
        if (!c.expected_refusal.empty()) {
            EXPECT_EQ(reply.status_line, "HTTP/1.0 400 Bad Request");
        }
        EXPECT_LT(took, c.at_most);
        // The follow-up GET has no Content-Length, so read_body() gives an empty string and
        // refusal keeps the text of the case under test.
        expect_still_serving();
        std::lock_guard lock(m);
        EXPECT_EQ(refusal, c.expected_refusal);
    }
}

TEST_F(HttpServerTest, MalformedRequestsGetJsonErrorsAndServerGoesOn) {
    Limits limits;
    // Small enough for the 4000-byte padding in the last two cases to pass the limit.
    limits.header_bytes = 1024;
    limits.io_timeout = 2s;
    start(limits);

    const auto bad = error_body("Невалидна заявка.");
    const auto large = error_body("Заглавките на заявката са твърде големи.");
    struct Case {
        const char* name;
        std::string bytes;
        bool end_sending;
        std::string expected_status;
        std::string expected_body;
    };
    // The garbage case passes its length of 17 because the text starts with a zero byte, where a
    // plain C string would end. In the overlong case C0 AF is a two-byte form of "/", which strict
    // UTF-8 forbids.
    const std::vector<Case> cases = {
        {"bad request line", "HELLO\r\n\r\n", false, "400", bad},
        {"no version", "GET /\r\n\r\n", false, "400", bad},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", false, "400", bad},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", false, "400", bad},
        {"target not UTF-8", "GET /a\xff\xfe HTTP/1.1\r\n\r\n", false, "400", bad},
        {"overlong UTF-8 in target", "GET /\xc0\xaf HTTP/1.1\r\n\r\n", false, "400", bad},
        {"header without colon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", false, "400", bad},
        {"content length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false,
         "400", bad},
        {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         false, "400", bad},
        {"garbage bytes", std::string("\x00\x01\x02\xff\xfe garbage\r\n\r\n", 17), false, "400",
         bad},
        {"half a request, then the end", "GET / HTTP/1.1\r\nHost: x", true, "400", bad},
        {"request line too long", "GET /" + std::string(4000, 'a') + " HTTP/1.1\r\n\r\n", false,
         "431", large},
        {"headers too large",
         "GET / HTTP/1.1\r\nX-Pad: " + std::string(4000, 'b') + "\r\n\r\n", false, "431", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        client.send(c.bytes);
        if (c.end_sending) client.end_sending();
        auto reply = parse_reply(client.receive_all());
        // "HTTP/1.0 " has 9 characters and the code 3, so the first 12 leave out the reason
        // phrase.
        EXPECT_EQ(reply.status_line.substr(0, 12), "HTTP/1.0 " + c.expected_status);
        EXPECT_EQ(reply.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, c.expected_body);
        expect_still_serving();
    }
    // Each case adds exactly one call through its follow-up, so a higher count means that a
    // malformed request reached the handler.
    EXPECT_EQ(calls_.load(), static_cast<int>(cases.size()));  // only the follow-up requests
}

TEST_F(HttpServerTest, StalledOrVanishingPeersEndQuietly) {
    Limits limits;
    limits.header_timeout = 200ms;  // the body's longer time-out does not hold idle peers
    limits.io_timeout = 10s;
    start(limits);
    {
        Client gone(port());  // connects and leaves
    }
    {
        // Leaves in the middle of a header line, so the server meets the end of the stream before
        // the headers are complete.
        Client half(port());
        half.send("GET / HTTP/1.1\r\nHost:");
    }
    Client stalled(port());
    stalled.send("GET / HTTP/1.1\r\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stalled.receive_all(), "");  // closed by the time-out, no reply
    // The client's own 5 s guard would also return an empty string; finishing within 2 s shows
    // that the server closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    expect_still_serving();
    EXPECT_EQ(calls_.load(), 1);
}

// The short time-out covers only the request line and headers; a body that is on its
// way gets the longer one.
TEST_F(HttpServerTest, SlowBodyGetsTheLongerTimeOut) {
    handler_ = [](Request& r) -> std::optional<Reply> {
        return Reply{200, "text/plain", r.read_body(100)};
    };
    Limits limits;
    limits.header_timeout = 200ms;
    limits.io_timeout = 5s;
    start(limits);
    Client client(port());
    // The headers are complete but only three of six body bytes are sent. The pause of 600 ms is
    // three times the header limit and far below the body's 5 s, so the body arrives whole only if
    // the longer limit applies.
    client.send("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    std::this_thread::sleep_for(600ms);
    client.send("def");
    EXPECT_EQ(parse_reply(client.receive_all()).body, "abcdef");
}

TEST_F(HttpServerTest, HandlerThatThrowsOrGivesNothingClosesWithoutReply) {
    // Other targets get a normal reply, which the follow-up request after each case needs.
    handler_ = [](Request& r) -> std::optional<Reply> {
        if (r.target() == "/throw") throw std::runtime_error("boom");
        if (r.target() == "/rule") throw RuleError("Правило.");
        if (r.target() == "/none") return std::nullopt;
        return Reply{};
    };
    start();
    for (const char* target : {"/throw", "/rule", "/none"}) {
        SCOPED_TRACE(target);
        // An exception and a missing reply look the same to the client: the connection closes
        // without a single byte.
        EXPECT_EQ(exchange(port(), std::string("GET ") + target + " HTTP/1.1\r\n\r\n"), "");
        expect_still_serving();
    }
}

TEST_F(HttpServerTest, ThirtyTwoClientsAreServedAtOnce) {
    constexpr int kClients = 32;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    handler_ = [&](Request& r) -> std::optional<Reply> {
        // Waiting on the condition releases this mutex, so the other handlers can enter and be
        // counted.
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Every handler waits until all are inside: only concurrent serving passes.
        bool all = cv.wait_for(lock, 5s, [&] { return inside == kClients; });
        // Echoing the target lets each client check that it got its own reply: client 7 expects
        // "/7". A handler that waits 5 s in vain answers "alone" instead.
        return Reply{200, "text/plain", all ? r.target() : "alone"};
    };
    start();
    std::vector<std::future<std::string>> replies;
    // Each client needs its own thread because it blocks until its reply comes, and no reply comes
    // before all 32 are inside.
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [this, i] {
            return parse_reply(exchange(port(), "GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n"))
                .body;
        }));
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i].get(), "/" + std::to_string(i));
}

TEST_F(HttpServerTest, ConnectionsAboveTheLimitWaitForAFreeSlot) {
    std::mutex m;
    std::condition_variable cv;
    // Counts entries and is never lowered, so it ends at the number of requests served.
    int inside = 0;
    bool release = false;
    handler_ = [&](Request&) -> std::optional<Reply> {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Reply{};
    };
    Limits limits;
    limits.max_connections = 2;
    start(limits);
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 3; ++i)
        replies.push_back(std::async(std::launch::async,
                                     [this] { return parse_reply(exchange(port(), kGet)).body; }));
    {
        std::unique_lock lock(m);
        // EXPECT rather than ASSERT here: returning early would leave the handlers waiting for
        // release, and serve() waits for them.
        EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return inside == 2; }));
        // False means that the count stayed at two for the whole 300 ms, so the third connection
        // had not reached the handler.
        EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return inside > 2; }));
        // The two handlers return and free their slots. The third then enters, finds release
        // already true and passes without waiting.
        release = true;
        cv.notify_all();
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), "");
    EXPECT_EQ(inside, 3);
}

TEST_F(HttpServerTest, StopInsideHandlerStillSendsTheReplyAndEndsServe) {
    handler_ = [this](Request&) -> std::optional<Reply> {
        // Called on a connection's own thread, which serve() waits for before it returns. A stop()
        // that waited for running requests would wait for itself here.
        server_->stop();
        return Reply{200, "text/plain", "bye"};
    };
    start();
    const auto port_before = port();
    EXPECT_EQ(parse_reply(exchange(port_before, kGet)).body, "bye");
    EXPECT_EQ(serving_.wait_for(3s), std::future_status::ready);
    // A refused connect shows that the listening socket is closed, not merely left without an
    // accept loop.
    EXPECT_FALSE(Client(port_before).connected());
}

TEST_F(HttpServerTest, StopEndsAConnectionStillIdleAfterTheGraceAndJoinsIt) {
    start();
    Client idle(port());  // connected, never sends
    ASSERT_TRUE(idle.connected());
    expect_still_serving();  // the idle one has been accepted by now
    const auto asked = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready);
    // The grace period, not the connection's 30-second read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 7s);
    // serve() has already returned, so the close should be waiting to be read. The 1 s limit lies
    // below the client's 5 s guard, so a connection left open fails the test.
    const auto read_from = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.receive_all(), "");  // closed without a reply, not left waiting
    EXPECT_LT(std::chrono::steady_clock::now() - read_from, 1s);
}

TEST(HttpServer, BindingAndStopBeforeServe) {
    Server first("127.0.0.1", 0, [](Request&) { return Reply{}; });
    // Port 0 was asked for; port() must give the number the system chose.
    EXPECT_NE(first.port(), 0);
    EXPECT_TRUE(Client(first.port()).connected());  // listening from construction on
    try {
        Server second("127.0.0.1", first.port(), [](Request&) { return Reply{}; });
        ADD_FAILURE() << "the second bind of a taken port succeeded";
    } catch (const std::runtime_error& e) {
        // The message has to name the port, so that the user can tell which one is taken.
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos)
            << e.what();
    }

    // The stop request must be remembered: a serve() that begins after it has to return at once
    // instead of accepting.
    first.stop();
    auto done = std::async(std::launch::async, [&] { first.serve(); });
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(Client(first.port()).connected());
}

}  // namespace
}  // namespace mealtix::http
