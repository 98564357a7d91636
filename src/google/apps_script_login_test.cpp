// The whole owner sign-in against the fake OAuth provider of tools/: the provider's
// authorisation page redirects a scripted browser to the loopback callback, checks the
// PKCE verifier at its token endpoint and signs the ID token with its own RSA key.
#include "google/apps_script_login.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "testing/fixtures.hpp"
#include "testing/loopback.hpp"

// Handed to posix_spawn in FakeProvider, so that the child gets the same environment as the test
// process.
extern char** environ;

namespace mealtix::apps_script_login {
namespace {

namespace rt = api_release_target;
using testing::Response;

// A config that passes for the pinned target, built from the rt constants so that it follows them
// when they change. Its oauthAccount, "desktop-owner", is also the vault account that stored()
// reads, so the two must stay equal.
Json production_config() {
    return Json{{"transport", "apps-script-api"}, {"apiEnvironment", "production"}, {"testOnly", false},
                {"scriptId", rt::SCRIPT_ID},       {"cloudProjectId", rt::CLOUD_PROJECT_ID},
                {"apiDeploymentId", rt::DEPLOYMENT_ID}, {"oauthClientId", rt::CLIENT_ID},
                {"oauthScopes", rt::scopes()},     {"oauthAccount", "desktop-owner"},
                {"sales", rt::SALES_ID},           {"returns", rt::RETURNS_ID}};
}

// The parts needed to send a request by hand: where to connect, and what to put in the request
// line.
struct Url {
    std::string host;  // host:port
    std::string target;
};
Url split_url(const std::string& url) {
    const auto start = url.find("://") + 3;
    const auto path = url.find('/', start);
    return {url.substr(start, path - start), path == std::string::npos ? "/" : url.substr(path)};
}
std::uint16_t port_of(const std::string& host) { return static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))); }

// Returns the first match still percent-encoded, which lets callers put it into another URL as it
// is. An absent name and an empty value both give "".
std::string query_value(const std::string& url, const std::string& name) {
    const auto q = url.find('?');
    // With no "?", q + 1 wraps round to 0, so the test of q against npos is what keeps the loop
    // from reading the path as a query.
    for (std::size_t at = q + 1; q != std::string::npos && at < url.size();) {
        const auto end = std::min(url.find('&', at), url.size());
        const std::string pair = url.substr(at, end - at);
        // The "=" belongs to the comparison: without it, "code" would also match
        // "code_challenge=...".
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// The port and the Host header are separate arguments because the callback's checks look at the
// header: a redirect to "localhost" still reaches the same port, but with a Host that must be
// refused.
Response get(std::uint16_t port, const std::string& host, const std::string& target) {
    auto r = testing::exchange(port, "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    if (!r) throw std::runtime_error("no answer from " + host);
    return *r;
}

// tools/fake-oauth on a port of its own, for the whole test suite.
class FakeProvider {
public:
    // Starts the child, then learns its port from the file it writes. A constructed object
    // therefore has a provider that has already announced its port, and base() can be used at
    // once.
    FakeProvider() {
        port_file_ = folder_.path / "port";
        const std::string program = std::string(MEALTIX_SOURCE_DIR) + "/tools/fake-oauth";
        std::vector<std::string> args = {program, "--port", "0", "--port-file", port_file_.string()};
        // These pointers lead into the strings of `args`, which must stay alive and unchanged
        // until posix_spawn has returned. The null pointer added at the end marks the end of the
        // list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is standard output; the child's output would otherwise mix with the test
        // report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the fake provider");
        posix_spawn_file_actions_destroy(&actions);
        // Up to 200 looks, 50 ms apart, so about 10 seconds. A file that is absent or still empty
        // fails the read and leaves port at 0, which means another round.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(port_file_);
            int p = 0;
            if (in >> p) port = static_cast<std::uint16_t>(p);
        }
        if (port == 0) throw std::runtime_error("the fake provider did not start");
    }
    // Waiting after the signal collects the child, so no zombie process remains. It also ends the
    // child before folder_ is destroyed, since members go after this body.
    ~FakeProvider() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The three URLs lead to the fake, while the last member keeps Google's own issuer name. That
    // is why the "other issuer" case has to change the `iss` claim to be refused.
    rt::Endpoints endpoints() const { return {base() + "/auth", base() + "/token", base() + "/certs", {"https://accounts.google.com"}}; }
    // Throws on anything but 200, so that a test can't go on under settings the provider did not
    // take.
    void control(const std::string& path, const Json& body) const {
        const std::string text = json::compact(body);
        auto r = testing::exchange(port, "POST /_control/" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
        if (!r || r->status != 200) throw std::runtime_error("control " + path + " refused");
    }
    // The owner's address is set after the reset, so the ID tokens name the owner unless a test
    // then asks for something else.
    void reset() const {
        control("reset", Json::object());
        control("token", Json{{"email", rt::OWNER_EMAIL}});
    }
    // 0 means not known yet; the constructor's wait and its final check both rely on that.
    std::uint16_t port = 0;

private:
    test_support::TempFolder folder_;
    std::filesystem::path port_file_;
    pid_t pid_ = -1;
};

// One provider process serves the whole suite, so its settings outlast a test and SetUp has to
// reset them. The vault and the audit list belong to the fixture object, which GoogleTest creates
// anew for each test; loops inside one test must clear them themselves.
class SignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider = new FakeProvider(); }
    static void TearDownTestSuite() {
        delete provider;
        provider = nullptr;
    }
    void SetUp() override { provider->reset(); }

    // Takes its addresses from the same provider as options(), because validate_client compares
    // the client description with the endpoints in force.
    Json client() const {
        const auto e = provider->endpoints();
        return Json{{"installed", {{"client_id", rt::CLIENT_ID}, {"project_id", rt::CLOUD_PROJECT_ID},
                                   {"auth_uri", e.auth}, {"token_uri", e.token}, {"client_secret", "test-secret"}}}};
    }
    // Leaves `verify` and `saver` empty, so the real owner test and the real saver run, against
    // the fake endpoints and the in-memory vault. The 10 seconds keep a stuck attempt from holding
    // the suite for the default 900.
    Options options() {
        Options o;
        o.timeout = std::chrono::seconds(10);
        o.services.endpoints = provider->endpoints();
        o.services.vault = &vault;
        o.audit = [this](const Json& record) {
            std::lock_guard lock(audit_mutex);
            audits.push_back(record);
        };
        return o;
    }
    // Event names in the order they were recorded. Takes audit_mutex, so it must not be called
    // while that lock is held.
    std::vector<std::string> events() {
        std::lock_guard lock(audit_mutex);
        std::vector<std::string> out;
        for (const auto& a : audits) out.push_back(a["event"]);
        return out;
    }
    std::string audit_text() {
        std::lock_guard lock(audit_mutex);
        std::string out;
        for (const auto& a : audits) out += json::compact(a);
        return out;
    }
    // Empty when nothing was saved; tests use that to tell a refused sign-in from a completed one.
    std::optional<std::string> stored() { return vault.read("Mealtix-AppsScript-API", "desktop-owner"); }

    // The browser: follows the sign-in URL to the provider, which answers with a redirect.
    std::string follow(const std::string& url) {
        const Url u = split_url(url);
        // The redirect is not followed here: its address is returned, so that a test can inspect
        // it, alter it or send it more than once.
        const Response r = get(port_of(u.host), u.host, u.target);
        EXPECT_EQ(r.status, 302) << r.body;
        return r.headers.count("location") ? r.headers.at("location") : std::string();
    }
    // Sends the redirect's target to the loopback callback with its own Host header.
    Response callback(const std::string& location) {
        const Url u = split_url(location);
        return get(port_of(u.host), u.host, u.target);
    }
    // The callback a well-behaved provider would send for this code.
    static std::string good_callback(const std::string& url, const std::string& code) {
        const std::string redirect = query_value(url, "redirect_uri");  // http%3A%2F%2F127.0.0.1%3APORT%2F
        // The last "%3A" is the colon before the port; the first belongs to the scheme. The 6
        // removes that "%3A" and the closing "%2F". With port 5000 the value has 32 characters and
        // the last "%3A" is at 22, so 4 characters are taken from 25: "5000".
        const std::string host = "127.0.0.1:" + redirect.substr(redirect.rfind("%3A") + 3, redirect.size() - redirect.rfind("%3A") - 6);
        return "http://" + host + "/?state=" + query_value(url, "state") + "&code=" + code;
    }

    static FakeProvider* provider;
    platform::MemoryVault vault;
    // Guards `audits` while an attempt runs. The tests clear the list without it, but only between
    // attempts.
    std::mutex audit_mutex;
    std::vector<Json> audits;
};
FakeProvider* SignIn::provider = nullptr;

// Runs authorize with a browser script on its own thread; returns the failure text or "".
std::string run(const std::function<Json()>& sign_in) {
    // Only LoginError becomes text; any other exception passes through and fails the test. The
    // result is compared as a whole, so an extra or missing member fails too.
    try {
        const Json result = sign_in();
        EXPECT_EQ(result, (Json{{"status", "PASS"}, {"ownerVerified", true}, {"vaultOnly", true}, {"workingAppsChanged", false}}));
        return "";
    } catch (const LoginError& e) {
        return e.what();
    }
}

TEST_F(SignIn, WholeSignInSavesVerifiedCredentialsInTheVaultAndAuditsNoSecret) {
    std::thread browser;
    std::string url, location;
    Response answer;
    const std::string failure = run([&] {
        return authorize(production_config(), client(), [&](const std::string& u) {
            // Copied first, because `u` may be gone once the opener returns while the browser
            // thread still reads `url`. That thread lets the opener return without waiting for the
            // callback's answer.
            url = u;
            browser = std::thread([&] {
                location = follow(url);
                answer = callback(location);
            });
        }, options());
    });
    // Must come before `location` and `answer` are read, as the browser thread writes them without
    // a lock. A thread still joinable at its destruction would end the process.
    browser.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers["cache-control"], "no-store");
    EXPECT_EQ(answer.body, "Google разрешението за Mealtix Desktop е получено. Можеш да затвориш този прозорец и да се върнеш в приложението.");
    EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
    // Offline access is what makes Google issue a refresh token, which the saved credentials must
    // contain.
    EXPECT_NE(url.find("access_type=offline"), std::string::npos);
    EXPECT_NE(url.find("prompt=select_account%20consent"), std::string::npos);

    // ASSERT leaves the test here when nothing was saved; the next line dereferences the optional.
    ASSERT_TRUE(stored());
    const Json credentials = json::parse(*stored());
    EXPECT_FALSE(json::text_of(credentials, "token").empty());
    EXPECT_FALSE(json::text_of(credentials, "refresh_token").empty());
    EXPECT_EQ(credentials["client_id"], rt::CLIENT_ID);
    EXPECT_EQ(credentials["token_uri"], provider->endpoints().token);
    EXPECT_FALSE(credentials.contains("id_token"));

    EXPECT_EQ(events(), (std::vector<std::string>{"waiting_for_owner", "code_received", "owner_authorization_saved"}));
    const std::string audited = audit_text();
    // An empty string is found at position 0, so a missing state, code or token fails this check
    // as well.
    for (const std::string& secret : {query_value(url, "state"), query_value(location, "code"),
                                     json::text_of(credentials, "token"), json::text_of(credentials, "refresh_token")})
        EXPECT_EQ(audited.find(secret), std::string::npos) << secret;
}

// Refused callbacks leave the attempt open: the right callback afterwards still signs in.
TEST_F(SignIn, RefusedCallbacksKeepTheAttemptOpen) {
    struct Case {
        const char* name;
        Json authorize;  // how the provider redirects
        int status;
        const char* text;
        const char* event;
    };
    // Three groups: a wrong host or state and incomplete fields are answered with 400 under
    // different events, while a request that does not count as a callback gets 404.
    const std::vector<Case> cases = {
        {"host localhost", {{"host", "localhost"}}, 400, "Невалидно потвърждение. Текущият вход остава отворен.", "invalid_callback_state"},
        {"two states", {{"state", "two"}}, 400, "Невалидно потвърждение. Текущият вход остава отворен.", "invalid_callback_state"},
        {"wrong state", {{"state", "wrong"}}, 400, "Невалидно потвърждение. Текущият вход остава отворен.", "invalid_callback_state"},
        {"code with error", {{"mode", "code-and-error"}}, 400, "Непълно потвърждение. Текущият вход остава отворен.", "invalid_callback_fields"},
        {"empty code", {{"mode", "empty-code"}}, 400, "Непълно потвърждение. Текущият вход остава отворен.", "invalid_callback_fields"},
        {"other path", {{"path", "/other"}}, 404, "Няма такава страница.", "unrelated_request"},
        {"long target", {{"padTo", 20100}}, 404, "Няма такава страница.", "unrelated_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider->reset();
        provider->control("authorize", c.authorize);
        // Without these clearings, events().at(1) and stored() could report what an earlier case
        // left behind.
        audits.clear();
        vault.clear();
        std::thread browser;
        Response refused, accepted;
        // Atomic because the browser thread sets it while the running attempt asks for it through
        // `cancelled`.
        std::atomic<bool> cancel{false};
        auto o = options();
        o.cancelled = [&] { return cancel.load(); };
        const std::string failure = run([&] {
            return authorize(production_config(), client(), [&](const std::string& url) {
                // `url` is captured by value, since the thread can outlive the opener's parameter.
                browser = std::thread([&, url] {
                    const std::string location = follow(url);
                    refused = callback(location);
                    // The code the provider issued, sent back properly; without one, the
                    // attempt is still waiting and is cancelled.
                    const std::string code = query_value(location, "code");
                    if (code.empty())
                        cancel = true;
                    else
                        accepted = callback(good_callback(url, code));
                });
            }, o);
        });
        browser.join();
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.body, c.text);
        if (cancel) {
            EXPECT_EQ(failure, "Входът е прекратен. Старото разрешение е запазено.");
            EXPECT_FALSE(stored());
        } else {
            EXPECT_EQ(accepted.status, 200);
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(stored());
        }
        // Entry 0 is "waiting_for_owner", so the refusal has to be entry 1, ahead of whatever the
        // good callback or the cancelling adds.
        EXPECT_EQ(events().at(1), c.event);
    }
}

TEST_F(SignIn, ProviderErrorsEndTheAttemptWithoutSaving) {
    // An error name outside the known ones, here "weird_thing", is audited under the common
    // category "other_oauth_error"; the other two keep their own names.
    for (const auto& [error, category] : std::vector<std::pair<std::string, std::string>>{
             {"access_denied", "access_denied"}, {"interaction_required", "interaction_required"}, {"weird_thing", "other_oauth_error"}}) {
        SCOPED_TRACE(error);
        provider->reset();
        provider->control("authorize", Json{{"mode", "error"}, {"error", error}});
        audits.clear();
        std::thread browser;
        Response answer;
        const std::string failure = run([&] {
            return authorize(production_config(), client(), [&](const std::string& url) {
                browser = std::thread([&, url] { answer = callback(follow(url)); });
            }, options());
        });
        browser.join();
        EXPECT_EQ(failure, "Google входът е отказан или прекъснат. Разрешение не е запазено.");
        EXPECT_EQ(answer.status, 200);
        // The browser page and the caller get the same text, although the HTTP status is 200.
        EXPECT_EQ(answer.body, failure);
        EXPECT_FALSE(stored());
        // Held to the end of this round, so the list is read directly; events() would lock the
        // same non-recursive mutex again.
        std::lock_guard lock(audit_mutex);
        EXPECT_EQ(audits.back()["event"], "google_denied");
        EXPECT_EQ(audits.back()["category"], category);
    }
}

// An ID token that fails any check, or names someone else, saves nothing.
TEST_F(SignIn, OwnerTestRefusesForeignOrForgedTokens) {
    // Every case but the first keeps the owner's address, so the refusal must come from the one
    // thing changed. An `exp` of 1000 is 1000 seconds after the start of 1970, long past.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"another account", {{"email", "someone@example.org"}}},
        {"unverified address", {{"email", rt::OWNER_EMAIL}, {"emailVerified", false}}},
        {"no refresh token", {{"email", rt::OWNER_EMAIL}, {"refreshToken", false}}},
        {"broken signature", {{"email", rt::OWNER_EMAIL}, {"signature", "broken"}}},
        {"unpublished key", {{"email", rt::OWNER_EMAIL}, {"kid", "not-published"}}},
        {"other audience", {{"email", rt::OWNER_EMAIL}, {"claims", {{"aud", "someone-else"}}}}},
        {"other issuer", {{"email", rt::OWNER_EMAIL}, {"claims", {{"iss", "https://issuer.example"}}}}},
        {"expired", {{"email", rt::OWNER_EMAIL}, {"claims", {{"exp", 1000}}}}},
    };
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        provider->reset();
        provider->control("token", token);
        audits.clear();
        std::thread browser;
        Response answer;
        const std::string failure = run([&] {
            return authorize(production_config(), client(), [&](const std::string& url) {
                browser = std::thread([&, url] { answer = callback(follow(url)); });
            }, options());
        });
        browser.join();
        EXPECT_EQ(failure, "Google разрешението не е запазено. Започни нов вход от приложението.");
        // The page already carries the outcome, so the callback's answer can't be sent before the
        // token exchange and the owner test have finished.
        EXPECT_EQ(answer.body, failure);
        EXPECT_FALSE(stored());
        EXPECT_EQ(events().back(), "authorization_not_saved");
    }
}

TEST_F(SignIn, ASecondCallbackWhileTheFirstIsSavedIsTold409) {
    std::thread browser;
    std::string url, location;
    Response second;
    auto o = options();
    // Runs in the middle of the first sign-in and blocks until the second request is answered, so
    // the callback server must serve it while the save is pending. `location` is set by then, as
    // the first callback was sent from it. The real save follows, because a custom saver replaces
    // it.
    o.saver = [&](const Json& config, const Json& credentials) {
        second = callback(location);
        apps_script_oauth::save(config, credentials, o.services);
    };
    const std::string failure = run([&] {
        return authorize(production_config(), client(), [&](const std::string& u) {
            url = u;
            browser = std::thread([&] {
                location = follow(url);
                callback(location);
            });
        }, o);
    });
    browser.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "Този опит за вход вече приключи.");
    EXPECT_TRUE(stored());
}

TEST_F(SignIn, CancelAndTimeOutEndTheAttemptAndKeepTheOldEntry) {
    // An entry from an earlier sign-in; it must still read "old" after both attempts.
    vault.write("Mealtix-AppsScript-API", "desktop-owner", "old");
    std::atomic<bool> cancel{false};
    auto o = options();
    o.cancelled = [&] { return cancel.load(); };
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller;
    const std::string cancelled = run([&] {
        return authorize(production_config(), client(), [&](const std::string&) {
            // The opener opens no page, so no callback arrives and only the flag, set after 300
            // ms, can end the attempt. The limit of 2 seconds below, against a time-out of 10,
            // shows that the flag ended it.
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancel = true;
            });
        }, o);
    });
    canceller.join();
    EXPECT_EQ(cancelled, "Входът е прекратен. Старото разрешение е запазено.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(events().back(), "cancelled");

    audits.clear();
    // Fresh options without `cancelled`: the flag from the first half is still true and would end
    // this attempt before its 600 ms are over.
    auto t = options();
    t.timeout = std::chrono::milliseconds(600);
    std::string url;
    const std::string timed_out = run([&] {
        // Keeps the URL only because its redirect_uri holds the callback port, which is tried
        // again after the attempt.
        return authorize(production_config(), client(), [&](const std::string& u) { url = u; }, t);
    });
    EXPECT_EQ(timed_out, "Времето за Google вход изтече. Започни нов вход от приложението.");
    EXPECT_EQ(events().back(), "timeout");
    EXPECT_EQ(*stored(), "old");
    // The callback server is closed once the attempt ended.
    EXPECT_FALSE(testing::exchange(port_of(split_url(good_callback(url, "x")).host), "GET / HTTP/1.0\r\n\r\n"));
}

TEST_F(SignIn, LoginRunsOneThreadAndReportsItsStatus) {
    test_support::TempFolder folder;
    const auto client_file = folder.path / "google-oauth-client.json";
    // The three bytes are a UTF-8 byte order mark, as some editors write it; start() has to accept
    // a client file that begins with one.
    files::atomic_replace(client_file, "\xEF\xBB\xBF" + json::storage(client()));
    std::atomic<int> opened{0};
    apps_script_oauth::Services services;
    services.endpoints = provider->endpoints();
    services.vault = &vault;
    // The opener only counts, so the login stays in "waiting" until it is cancelled.
    Login login([&](const std::string&, Workers&) { ++opened; }, services, std::chrono::seconds(10));
    Workers workers;
    EXPECT_EQ(login.status(), (Json{{"phase", "idle"}, {"message", ""}}));
    const Json waiting{{"phase", "waiting"}, {"message", "Потвърди входа в отворения Google прозорец."}};
    EXPECT_EQ(login.start(production_config(), client_file, workers), waiting);
    // A second start during a running login returns the same status and opens nothing, which the
    // count of 1 below confirms.
    EXPECT_EQ(login.start(production_config(), client_file, workers), waiting);
    // cancel() only asks: the phase stays "waiting" with a new message until the login thread
    // notices and sets "error". The loop below allows it 50 looks of 50 ms, about 2.5 seconds.
    EXPECT_EQ(login.cancel(), (Json{{"phase", "waiting"}, {"message", "Прекратяване на входа…"}}));
    for (int i = 0; i < 50 && login.status()["phase"] == "waiting"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(login.status(), (Json{{"phase", "error"}, {"message", "Входът е прекратен. Старото разрешение е запазено."}}));
    EXPECT_EQ(opened.load(), 1);
    // A missing or foreign client file fails in start() itself, as an exception to the caller.
    EXPECT_THROW(login.start(production_config(), folder.path / "missing.json", workers), LoginError);
    Json foreign = client();
    // Only the project differs from the accepted client, so this member alone must cause the
    // refusal.
    foreign["installed"]["project_id"] = "another-project-0001";
    files::atomic_replace(client_file, json::storage(foreign));
    try {
        login.start(production_config(), client_file, workers);
        // Reached only if start() did not throw. The try block is used instead of EXPECT_THROW so
        // that the message can be compared too.
        ADD_FAILURE();
    } catch (const LoginError& e) {
        EXPECT_STREQ(e.what(), "Непроверена настройка за Google вход.");
    }
}

}  // namespace
}  // namespace mealtix::apps_script_login
