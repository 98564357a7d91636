// The till driven over HTTP as the page drives it.
#include <gtest/gtest.h>

#include <cstdio>

#include "till.hpp"

namespace mealtix::testing {
namespace {

// Runs a real till process and checks the status, headers and body of its HTTP replies. The
// fixture starts one till for the whole suite, so the tests share one ledger, and settings written
// by one test are still there for the next. Requests go either as raw text, with Host and token
// written by hand so that they can be wrong, or through get and post, which must send the token
// themselves, since a request without it is refused. Tests that depend on earlier state, such as
// the empty sales list, hold because no test here books a sale or manages to turn "second" on.
const char* kEnvelopeHeaders[] = {"content-type", "content-length", "cache-control", "x-content-type-options"};

// Holds the till in a static member because gtest builds a new fixture object for each test, while
// the process should be started once and outlive them.
class TillApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        till_ = new Till();
        // start() gives nullopt on success and otherwise a value, which the failed assertion
        // prints.
        ASSERT_EQ(till_->start(), std::nullopt);
    }
    static void TearDownTestSuite() {
        delete till_;
        till_ = nullptr;
    }
    static Till* till_;
};
// A static data member that is not inline needs this definition outside the class, or the program
// does not link.
Till* TillApi::till_ = nullptr;

// Looks a header up without throwing: a missing one comes back as "<absent>", so a comparison
// fails with a readable text where at() would end the test with an exception.
std::string header(const Response& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "<absent>" : it->second;
}

// Compares the whole serialized body, so an extra member beside "error" fails as surely as a
// different message.
void expect_error(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, json::storage(Json{{"error", message}}));
}

TEST_F(TillApi, PageCarriesTokenAndPlatformWithoutAuthorization) {
    const struct {
        const char* name;
        std::string raw;
    } served[] = {
        {"no Host at all", "GET / HTTP/1.0\r\n\r\n"},
        {"own Host", "GET / HTTP/1.1\r\nHost: " + till_->default_host() + "\r\n\r\n"},
    };
    // Both forms get the page without a token: an HTTP/1.0 request with no Host line, and one
    // whose Host is exactly the till's own address and port.
    for (const auto& c : served) {
        SCOPED_TRACE(c.name);
        const Response page = till_->request(c.raw);
        EXPECT_EQ(page.status, 200);
        for (const char* h : kEnvelopeHeaders) EXPECT_TRUE(page.headers.count(h)) << h;
        EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
        // No other site may frame the page that holds the token.
        EXPECT_EQ(header(page, "x-frame-options"), "DENY");
        EXPECT_EQ(header(page, "content-security-policy"), "frame-ancestors 'none'");
        EXPECT_NE(page.body.find(till_->token()), std::string::npos);
        // The page is a template: a placeholder still present would mean that the substitution of
        // the token or platform was missed, even when the value also appears elsewhere.
        EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
        EXPECT_EQ(page.body.find("__DESKTOP_PLATFORM__"), std::string::npos);
        EXPECT_NE(page.body.find("\"Desktop\""), std::string::npos);
    }
    EXPECT_EQ(till_->token().size(), 43u);

    // The browser asks for an icon without the token; it gets an empty answer.
    const Response icon = till_->request("GET /favicon.ico HTTP/1.1\r\nHost: " + till_->default_host() + "\r\n\r\n");
    EXPECT_EQ(icon.status, 204);
    EXPECT_EQ(icon.body, "");
}

TEST_F(TillApi, StateOfAFreshProfile) {
    const Response r = till_->get("/api/state");
    ASSERT_EQ(r.status, 200);
    for (const char* h : kEnvelopeHeaders) EXPECT_TRUE(r.headers.count(h)) << h;
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.at("cache-control"), "no-store");
    EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
    // Content-Length counts bytes, and so does size(); the Cyrillic names take two bytes a letter
    // in UTF-8, so a count of characters would come out too small.
    EXPECT_EQ(std::stoul(r.headers.at("content-length")), r.body.size());
    const Json state = r.json();
    std::vector<std::string> members;
    for (const auto& [k, v] : state.items()) members.push_back(k);
    // The order matters as well as the names. The expected list is not alphabetical, so Json has
    // to keep members in the order in which the reply wrote them. A healthy ledger has no
    // "warning" member here.
    EXPECT_EQ(members, (std::vector<std::string>{"config", "students", "sales", "requests", "closed", "events"}));
    EXPECT_EQ(state["students"].size(), 27u);
    for (const auto& s : state["students"]) {
        EXPECT_TRUE(s["name"].get<std::string>().starts_with("Синтетичен ")) << s;
        EXPECT_EQ(s["id"].get<std::string>().size(), 32u);
    }
    // State gives prices as whole hundredths: 360 is the lunch price that a sale form writes as
    // 3.6.
    EXPECT_EQ(state["config"]["prices"]["Обяд"], 360);
    EXPECT_EQ(state["config"]["second"], false);
    EXPECT_EQ(state["sales"], Json::array());
}

TEST_F(TillApi, LocalReadyNamesTheVersion) {
    // Compared as text and not as parsed JSON, so the spacing after commas and colons is part of
    // what is checked.
    EXPECT_EQ(till_->get("/api/local-ready").body, R"({"ok": true, "version": [0, 16, 70, 872]})");
}

// A request needs the token and the exact Host together; each case spoils at least one of them.
// The page and the icon need no token, but they too are bound to the exact Host, and holding the
// token does not make up for a foreign one.
TEST_F(TillApi, AuthorizationByTokenAndExactHost) {
    // The port is known once the till has started, so the raw requests are put together at run
    // time.
    const std::string port = std::to_string(till_->port());
    const struct {
        const char* name;
        std::string raw;
    } refused[] = {
        {"no token", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        {"wrong token", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Tixel-Token: x\r\n\r\n"},
        {"localhost", "GET /api/state HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-Tixel-Token: " + till_->token() +
                          "\r\n\r\n"},
        {"other port", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Tixel-Token: " + till_->token() + "\r\n\r\n"},
        {"no port", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tixel-Token: " + till_->token() + "\r\n\r\n"},
        {"post without token", "POST /api/exit HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 2\r\n\r\n{}"},
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        // The page with the token goes only to the till's own name: a foreign name
        // rebound to the loopback address is refused.
        {"page, foreign host", "GET / HTTP/1.1\r\nHost: evil.com\r\n\r\n"},
        {"page, foreign host and port", "GET / HTTP/1.1\r\nHost: evil.com:" + port + "\r\n\r\n"},
        {"page, a name beginning like the address", "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.com:" + port + "\r\n\r\n"},
        {"page, localhost", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"},
        {"page, other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"page, longer port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "0\r\n\r\n"},
        {"page, no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"page, empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n"},
        {"icon, foreign host", "GET /favicon.ico HTTP/1.1\r\nHost: evil.com\r\n\r\n"},
        {"page, with the token but a foreign host",
         "GET / HTTP/1.1\r\nHost: evil.com\r\nX-Tixel-Token: " + till_->token() + "\r\n\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Response r = till_->request(c.raw);
        // The unknown path is answered 403 as well, not 404: without a token the caller does not
        // learn which paths exist.
        expect_error(r, 403, "Достъпът е отказан");
        // A refusal must not carry the token that the caller failed to show.
        EXPECT_EQ(r.body.find(till_->token()), std::string::npos);
    }
}

// Sends requests that must be refused one after another to the same till. After each, the till
// must still answer, and at the end the configuration must be what it was at the start.
TEST_F(TillApi, RefusalsKeepTheLedgerAndTheServer) {
    const std::string before = json::storage(till_->get("/api/state").json()["config"]);
    const std::string host = till_->default_host();
    const std::string auth = "Host: " + host + "\r\nX-Tixel-Token: " + till_->token() + "\r\n";
    // Builds an authorized POST whose Content-Length is the true byte count of the body, so the
    // malformed bodies reach the parser whole and are refused for their content, not for their
    // length.
    auto post = [&](const char* path, const std::string& body) {
        return std::string("POST ") + path + " HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // A status of 0 stands for any 4xx, where the exact code is left open. The "too long" case
    // announces 25000001 bytes but sends two, so the refusal has to come from the header without
    // waiting for the rest.
    const struct {
        const char* name;
        std::string raw;
        int status;
        const char* message;  // nullptr: any error text
    } cases[] = {
        {"unknown GET", "GET /api/nothing HTTP/1.1\r\n" + auth + "\r\n", 404, "Няма такава страница"},
        {"GET with a query", "GET /api/state?x=1 HTTP/1.1\r\n" + auth + "\r\n", 404, "Няма такава страница"},
        {"empty body", "POST /api/settings HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", 400,
         "Невалиден размер на файла"},
        {"no length", "POST /api/settings HTTP/1.1\r\n" + auth + "\r\n", 400, "Невалиден размер на файла"},
        {"too long", "POST /api/settings HTTP/1.1\r\n" + auth + "Content-Length: 25000001\r\n\r\n{}", 400,
         "Невалиден размер на файла"},
        {"unknown POST", "POST /api/nothing HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 400,
         "Непознато действие"},
        {"a later feature", "POST /api/monthly-status HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 400,
         "Непознато действие"},
        {"setup route", "POST /api/initial-setup-start HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 400,
         "Настройката е достъпна в Windows."},
        {"setup prepare", "POST /api/google-setup-prepare HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 400,
         "Настройката е достъпна в Windows."},
        {"installation route", "POST /api/installation-check HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}",
         400, "Проверката е достъпна в Windows."},
        {"malformed JSON", post("/api/settings", "{\"second\""), 400, nullptr},
        {"not an object", post("/api/settings", "[true]"), 400, nullptr},
        {"not UTF-8", post("/api/settings", "{\"employee\": \"\xff\xfe\"}"), 400, nullptr},
        {"deeply nested", post("/api/settings", std::string(100000, '[')), 400, nullptr},
        {"a rule", post("/api/settings", R"({"employee": "Мария", "second": 1})"), 400, "Невалидна настройка"},
        {"malformed request line", "GARBAGE\r\n\r\n", 400, nullptr},
        {"oversized header", "GET /api/state HTTP/1.1\r\n" + auth + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         0, nullptr},
        {"bytes in the target", "GET /\xff\xfe HTTP/1.1\r\n" + auth + "\r\n", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = till_->request(c.raw);
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << r.body;
        } else {
            EXPECT_GE(r.status, 400);
            EXPECT_LT(r.status, 500);
        }
        // Even a request that could not be parsed is answered with a JSON object holding a
        // non-empty "error"; json() and the assertion below depend on that.
        const Json body = r.json();
        ASSERT_TRUE(body.contains("error")) << r.body;
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        if (c.message) {
            EXPECT_EQ(body["error"], c.message);
        }
        // Asked after each case, so a request that brings the process down, as 100000 nested
        // brackets could in a recursive parser, is reported under its own name.
        EXPECT_EQ(till_->get("/api/local-ready").status, 200) << "the next request is answered";
    }
    EXPECT_EQ(json::storage(till_->get("/api/state").json()["config"]), before);
}

TEST_F(TillApi, SettingsChangeAnsweredWithTheEnvelope) {
    const Response r = till_->post("/api/settings", Json{{"employee", "Мария Петрова"}, {"tillName", "Каса 1"}});
    EXPECT_EQ(r.body, R"({"ok": true, "result": {}, "warning": null})");
    const Json state = till_->get("/api/state").json();
    EXPECT_EQ(state["config"]["employee"], "Мария Петрова");
    EXPECT_EQ(state["config"]["tillName"], "Каса 1");
    // The suite shares one ledger, so the number of events is a lower bound; the newest is
    // expected first, at index 0.
    ASSERT_GE(state["events"].size(), 1u);
    EXPECT_EQ(state["events"][0]["kind"], "settings");
    EXPECT_EQ(state["events"][0]["employee"], "Мария Петрова");

    // 16 December 2026 is a Wednesday; the Monday of that week is the 14th.
    expect_error(till_->post("/api/settings", Json{{"week", "2026-12-16"}}), 400, "Изберете понеделник");
    // "second" is valid by itself, but the unknown "colour" refuses the whole body. The next check
    // shows that no part of it was stored.
    expect_error(till_->post("/api/settings", Json{{"second", true}, {"colour", 1}}), 400, "Невалидна настройка");
    EXPECT_EQ(till_->get("/api/state").json()["config"]["second"], false);
}

// More idle connections than the till serves at once (some silent, some with half a
// request line): they are dropped after the short header time-out, so a real request
// waits a few seconds, not for as long as the crowd stays.
TEST_F(TillApi, IdleCrowdDrainsWithinSeconds) {
    constexpr int kIdle = 260;
    const std::string half = "GET / HTTP/1.1\r\nHost: 127";
    std::vector<int> crowd;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(till_->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Odd connections stop in the middle of the Host line and even ones send nothing, 130 of
        // each. MSG_NOSIGNAL keeps a connection already closed by the till from ending the test
        // process with SIGPIPE.
        if (i % 2) ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the crowd is in before the request

    const auto started = std::chrono::steady_clock::now();
    // Called directly because its result can be empty, which lets the test tell a missing reply
    // from a bad one.
    const auto reply = testing::exchange(till_->port(), "GET /api/local-ready HTTP/1.1\r\nHost: " + till_->default_host() +
                                                   "\r\nX-Tixel-Token: " + till_->token() + "\r\n\r\n");
    // The time is taken while the crowd is still connected; closing the sockets first would free
    // the till and hide the wait.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int fd : crowd) ::close(fd);

    ASSERT_TRUE(reply) << "no reply within the client's 20 s";
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(seconds, 8.0);
    RecordProperty("answered_after_seconds", std::to_string(seconds));
    std::printf("a request behind %d idle connections was answered after %.2f s\n", kIdle, seconds);
}

// Twelve reads of the state and twelve writes of settings run at once; a write that met a locked
// ledger and failed would lower the count.
TEST_F(TillApi, ConcurrentRequestsAreAllAnswered) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 24; ++i)
        threads.emplace_back([&, i] {
            // Threads only count successes, and the comparison is made after join. The counter is
            // atomic because they raise it together, and i is captured by value because the loop
            // goes on changing it.
            const Response r = i % 2 ? till_->get("/api/state")
                                     : till_->post("/api/settings", Json{{"employee", "Иван"}, {"tillName", "Каса " + std::to_string(i)}});
            if (r.status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 24);
}

}  // namespace
}  // namespace mealtix::testing
