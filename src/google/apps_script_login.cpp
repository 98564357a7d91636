/*
 * Signs the owner in to Google through the browser and stores the resulting authorization.
 * Login::start checks the client file and runs authorize on a worker; authorize opens a one-shot
 * HTTP server on the loopback address, has the sign-in page opened and waits. The browser's
 * redirect reaches the callback on a server thread, which exchanges the code, verifies the owner,
 * saves, and puts the outcome into Attempt for the waiting loop. Cancelling works through a flag
 * that the loop polls, and a code already being checked is allowed to finish first.
 */
#include "google/apps_script_login.hpp"

#include <cmath>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "platform/http_server.hpp"

namespace mealtix::apps_script_login {

namespace rt = api_release_target;
namespace oauth = apps_script_oauth;

namespace {

constexpr const char* kBadClient = "Непроверена настройка за Google вход.";
constexpr const char* kBadUrl = "Невалиден адрес за Google вход.";
constexpr const char* kCancelled = "Входът е прекратен. Старото разрешение е запазено.";
constexpr const char* kTimedOut = "Времето за Google вход изтече. Започни нов вход от приложението.";
constexpr const char* kDenied = "Google входът е отказан или прекъснат. Разрешение не е запазено.";
constexpr const char* kNotSaved = "Google разрешението не е запазено. Започни нов вход от приложението.";
constexpr const char* kSaved =
    "Google разрешението за Mealtix Desktop е получено. Можеш да затвориш този прозорец и да се върнеш в приложението.";
// Well under the 64 KiB allowed for the request header, so a target of 20001 bytes still reaches
// the callback and gets its 404.
constexpr std::size_t kMaxTarget = 20000;
constexpr std::chrono::seconds kExchangeTimeout{30};
// How often the waiting sign-in looks at its cancel event and its clock.
constexpr std::chrono::milliseconds kLook{200};

// Decodes one form-encoded name or value: "a%2Fb+c" becomes "a/b c". An incomplete or non-hex
// escape such as "%zz" is kept as it stands instead of failing.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Every name of the query with all its values, empty values kept.
std::map<std::string, std::vector<std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::vector<std::string>> out;
    std::size_t at = 0;
    // For "a=1&&b&a=" this yields a with "1" and an empty value, and b with an empty value; the
    // empty piece is skipped. The last piece ends at query.size(), so the next start lies past the
    // end and the loop stops. Repeated names are kept so that the callback can refuse a doubled
    // state or code.
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string name = percent_decode(pair.substr(0, eq));
            const std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
            out[name].push_back(value);
        }
        at = end + 1;
    }
    return out;
}

std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const auto path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

// The sign-in page is the provider's: HTTPS, or a fake provider on the loopback address.
bool sign_in_url(const std::string& url, const rt::Endpoints& endpoints) {
    const std::string origin = origin_of(endpoints.auth);
    const bool secure = origin.starts_with("https://") || origin.starts_with("http://127.0.0.1:");
    // The question mark is part of the compared prefix, so a longer path that merely begins like
    // the configured one does not match.
    return secure && url.starts_with(endpoints.auth + "?") && origin_of(url) == origin;
}

http::Reply text_reply(int status, const std::string& text) {
    return {status, "text/plain; charset=utf-8", text};
}

// One attempt's shared state between the waiting loop and the callback.
struct Attempt {
    // Guards every field below; has_outcome must also be called with it held.
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;      // a code is being exchanged and checked
    bool finished = false;  // the loop ended: every later callback is too late
    std::optional<std::string> error;  // the outcome, once there is one
    bool success = false;
    bool has_outcome() const { return success || error.has_value(); }
};

}  // namespace

// Accepts a client file only when its ID, project and both endpoints equal the ones fixed for the
// release. The code and the client secret are later posted to token_uri, so that address must not
// be free to vary.
void validate_client(const Json& config, const Json& client, const rt::Endpoints& endpoints) {
    rt::validate(config);
    const Json& installed = json::member(client, "installed");
    if (!installed.is_object() || json::text_of(installed, "client_id") != rt::CLIENT_ID ||
        json::text_of(installed, "project_id") != rt::CLOUD_PROJECT_ID ||
        json::text_of(installed, "auth_uri") != endpoints.auth ||
        json::text_of(installed, "token_uri") != endpoints.token)
        throw LoginError(kBadClient);
}

// Runs one sign-in from start to end and blocks until there is an outcome, a cancel or a timeout.
// It returns only after the authorization was saved; the other ends throw LoginError.
Json authorize(const Json& config, const Json& client, const std::function<void(const std::string&)>& open_url,
               Options options) {
    const auto& services = options.services;
    validate_client(config, client, services.endpoints);
    const Json& installed = client["installed"];
    const auto started = std::chrono::steady_clock::now();
    // A steady clock, so changing the computer's time neither shortens nor extends the wait.
    const auto deadline = started + options.timeout;

    std::mutex audit_mutex;
    // Called from the waiting thread and from server threads, hence its own mutex. Two callback
    // paths call it while holding attempt.mutex, so code under audit_mutex must not take that one.
    // Seconds are rounded to thousandths: 1.23456 is recorded as 1.235.
    auto audit = [&](const char* event, Json members = Json::object()) {
        if (!options.audit) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Json record = Json::object();
        record["event"] = event;
        record["seconds"] = std::round(elapsed * 1000.0) / 1000.0;
        for (auto& [key, value] : members.items()) record[key] = value;
        std::lock_guard lock(audit_mutex);
        options.audit(record);
    };
    auto cancelled = [&] { return options.cancelled && options.cancelled(); };

    // PKCE: a fresh verifier, its S256 challenge, and the state that binds the callback.
    const std::string verifier = crypto::base64url(crypto::random_bytes(48));
    // The challenge is the hash of the verifier's text, not of the random bytes behind it, because
    // the token endpoint receives that text and hashes it again.
    const std::string challenge = crypto::base64url(crypto::sha256(verifier));
    const std::string state = crypto::base64url(crypto::random_bytes(24));

    Attempt attempt;
    std::string expected_host;
    std::string redirect_uri;

    // Trades the code for tokens and builds the credentials record. Each failure throws, and the
    // callback turns it into the common message that nothing was saved. The redirect_uri must
    // equal the one in the sign-in URL, or the provider refuses the code.
    auto exchange = [&](const std::string& code) {
        if (!services.http.post_form) throw std::runtime_error("no HTTPS client");
        std::string body = oauth::form({{"code", code},
                                        {"client_id", json::text_of(installed, "client_id")},
                                        {"redirect_uri", redirect_uri},
                                        {"grant_type", "authorization_code"},
                                        {"code_verifier", verifier}});
        if (const std::string secret = json::text_of(installed, "client_secret"); !secret.empty())
            body += "&client_secret=" + oauth::percent_encode(secret);
        const auto reply = services.http.post_form(json::text_of(installed, "token_uri"), body, kExchangeTimeout);
        if (reply.status != 200) throw std::runtime_error("token endpoint answered " + std::to_string(reply.status));
        const Json answer = json::parse(reply.body);
        const Json& lifetime = json::member(answer, "expires_in");
        if (json::text_of(answer, "access_token").empty() || !lifetime.is_number())
            throw std::runtime_error("token answer without a token");
        Json credentials = Json::object();
        credentials["token"] = answer["access_token"];
        credentials["refresh_token"] = json::text_of(answer, "refresh_token");
        credentials["id_token"] = json::text_of(answer, "id_token");
        credentials["token_uri"] = json::text_of(installed, "token_uri");
        credentials["client_id"] = json::text_of(installed, "client_id");
        credentials["client_secret"] = json::text_of(installed, "client_secret");
        credentials["scopes"] = rt::scopes();
        // The answer gives a lifetime in seconds, which is stored as a point in time: 3600 becomes
        // one hour after services.now().
        credentials["expiry"] = oauth::expiry_text(services.now() + std::chrono::seconds(lifetime.get<long long>()));
        return credentials;
    };

    // Answers the browser. A request with a wrong method, path, host or state, or with incomplete
    // fields, gets an error page and leaves the attempt open; only a denial or a processed code
    // decides it.
    auto callback = [&](http::Request& request) -> std::optional<http::Reply> {
        if (request.method() != "GET") return text_reply(405, "Неподдържан метод на заявката.");
        const std::string& target = request.target();
        const auto question = target.find('?');
        const std::string path = target.substr(0, question);
        if (path != "/" || target.size() > kMaxTarget) {
            audit("unrelated_request");
            return text_reply(404, "Няма такава страница.");
        }
        // Not const, because looking up an absent name below inserts an empty list. The references
        // taken stay valid, since std::map does not move its elements on insertion.
        auto query = parse_query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
        const auto host = request.header("Host");
        const auto& states = query["state"];
        // The state is compared before anything else in the query is used, so a stray or outdated
        // redirect cannot end the current sign-in. Exactly one state value is accepted.
        if (!host || *host != expected_host || states.size() != 1 || !crypto::equal_secret(states[0], state)) {
            audit("invalid_callback_state");
            return text_reply(400, "Невалидно потвърждение. Текущият вход остава отворен.");
        }
        std::unique_lock lock(attempt.mutex);
        // One code per attempt: a repeated redirect during or after the check is turned away and
        // does not start a second exchange.
        if (attempt.has_outcome() || attempt.finished || attempt.busy)
            return text_reply(409, "Този опит за вход вече приключи.");
        const auto& errors = query["error"];
        const auto& codes = query["code"];
        if (errors.size() == 1 && codes.empty()) {
            static const std::set<std::string> known = {"access_denied", "temporarily_unavailable", "server_error",
                                                        "interaction_required"};
            // Only the listed names are recorded as they are; other text from the request becomes
            // "other_oauth_error".
            audit("google_denied", {{"category", known.count(errors[0]) ? errors[0] : "other_oauth_error"}});
            attempt.error = kDenied;
            attempt.changed.notify_all();
            return text_reply(200, kDenied);
        }
        if (codes.size() != 1 || codes[0].empty() || !errors.empty()) {
            audit("invalid_callback_fields");
            return text_reply(400, "Непълно потвърждение. Текущият вход остава отворен.");
        }
        const std::string code = codes[0];
        // busy is set under the lock, which is then released for the slow part. Meanwhile the
        // waiting loop can run but will not end the attempt, and a second redirect gets its 409 at
        // once.
        attempt.busy = true;
        lock.unlock();
        audit("code_received");
        bool saved = false;
        try {
            const Json credentials = exchange(code);
            if (options.verify)
                options.verify(credentials);
            else
                oauth::verify_owner(credentials, services);
            // The last point at which a cancel prevents saving. The exception only skips the save;
            // the outcome is set below.
            if (cancelled()) throw LoginError(kCancelled);
            if (options.saver)
                options.saver(config, credentials);
            else
                oauth::save(config, credentials, services);
            saved = true;
        } catch (...) {
        }
        // The outcome is set in the same locked section that clears busy, so the loop cannot see
        // an idle attempt without a result and report a timeout.
        lock.lock();
        attempt.busy = false;
        if (saved)
            attempt.success = true;
        else
            attempt.error = kNotSaved;
        attempt.changed.notify_all();
        lock.unlock();
        audit(saved ? "owner_authorization_saved" : "authorization_not_saved");
        return text_reply(200, saved ? kSaved : kNotSaved);
    };

    http::Limits limits;
    limits.header_bytes = 64 * 1024;  // a target over the limit is still read, and refused by name
    limits.header_timeout = std::chrono::milliseconds(1000);
    limits.io_timeout = std::chrono::milliseconds(1000);
    limits.max_connections = 2;  // a second callback while one is checked is told the attempt ended
    // Port 0 lets the system choose a free port. The host and redirect address are filled in from
    // it before the serving thread starts, so the callback does not meet them empty.
    http::Server server("127.0.0.1", 0, callback, limits);
    expected_host = "127.0.0.1:" + std::to_string(server.port());
    redirect_uri = "http://" + expected_host + "/";
    std::thread serving([&server] { server.serve(); });
    // Stops the server and joins its thread on every way out, also when open_url throws;
    // destroying a joinable std::thread would end the program. Declared after everything the
    // callback refers to, it is destroyed before those objects.
    struct Closer {
        http::Server& server;
        std::thread& thread;
        ~Closer() {
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } closer{server, serving};

    std::string scope;
    for (const auto& s : rt::scopes()) scope += (scope.empty() ? "" : " ") + s;
    // Offline access asks for a refresh token, and the consent prompt makes Google issue one even
    // if the owner agreed before. The state and challenge sent here are what the callback and the
    // token endpoint check against.
    const std::string url = json::text_of(installed, "auth_uri") + "?" +
                            oauth::form({{"response_type", "code"},
                                         {"client_id", json::text_of(installed, "client_id")},
                                         {"redirect_uri", redirect_uri},
                                         {"scope", scope},
                                         {"state", state},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"access_type", "offline"},
                                         {"prompt", "select_account consent"},
                                         {"login_hint", rt::OWNER_EMAIL}});
    if (!sign_in_url(url, services.endpoints) || state.empty()) throw LoginError(kBadUrl);

    audit("waiting_for_owner");
    open_url(url);

    enum class End { outcome, cancelled, timeout } end;
    {
        std::unique_lock lock(attempt.mutex);
        for (;;) {
            // Looked at before the cancel flag and the clock, so a result that arrives just at the
            // deadline still counts.
            if (attempt.has_outcome()) {
                end = End::outcome;
                break;
            }
            // While a code is being checked neither a cancel nor the deadline ends the wait, so
            // the call can last past its timeout by the length of that check.
            if (!attempt.busy) {
                if (cancelled()) {
                    end = End::cancelled;
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    end = End::timeout;
                    break;
                }
            }
            // Wakes on a new outcome or after at most 200 ms to look at the flag and the clock. A
            // timeout of 50 ms shortens the step to 50 ms.
            attempt.changed.wait_for(lock, std::min<std::chrono::milliseconds>(kLook, options.timeout));
        }
        // Set under the same lock as the decision, so a redirect arriving afterwards cannot save
        // an authorization for an attempt already reported as ended.
        attempt.finished = true;
    }
    if (end == End::cancelled) {
        audit("cancelled");
        throw LoginError(kCancelled);
    }
    if (end == End::timeout) {
        audit("timeout");
        throw LoginError(kTimedOut);
    }
    // Read without the lock: once finished is set, the callback returns before it would write an
    // outcome.
    if (attempt.error) throw LoginError(*attempt.error);
    Json result = Json::object();
    result["status"] = "PASS";
    result["ownerVerified"] = true;
    result["vaultOnly"] = true;
    result["workingAppsChanged"] = false;
    return result;
}

Login::Login(Opener opener, oauth::Services services, std::chrono::milliseconds timeout, Audit audit)
    : opener_(std::move(opener)), services_(std::move(services)), timeout_(timeout), audit_(std::move(audit)) {}

// The caller must hold mutex_, so that phase and message belong together.
Json Login::status_locked() const {
    Json out = Json::object();
    out["phase"] = phase_;
    out["message"] = message_;
    return out;
}

Json Login::status() const {
    std::lock_guard lock(mutex_);
    return status_locked();
}

// Starts a sign-in in the background and returns the status at once. A bad client file throws
// here, to the caller, instead of surfacing later as a failed phase. If a sign-in is already
// running, its status is returned and no second one starts.
Json Login::start(const Json& config, const std::filesystem::path& client_file, Workers& workers) {
    Json client;
    try {
        client = json::parse(files::without_bom(files::read(client_file)));
    } catch (const std::exception&) {
        throw LoginError("Google входът още не е настроен на този компютър.");
    }
    validate_client(config, client, services_.endpoints);

    std::lock_guard lock(mutex_);
    if (running_) return status_locked();
    // Each attempt gets its own flag, shared with its worker, so a cancel meant for one attempt
    // cannot reach the next.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancel;
    phase_ = "waiting";
    message_ = "Потвърди входа в отворения Google прозорец.";
    // Set before the worker starts. The worker takes mutex_ to report its end and so waits until
    // this method has returned, which keeps its result from being overwritten here.
    running_ = true;
    // The configuration and client are copied because the task outlives this call. The Login and
    // the Workers are only referred to and must outlive the task.
    const bool started = workers.start("google-sign-in", [this, config, client, cancel, &workers](const StopSignal& stop) {
        std::string phase = "success", message = "Google разрешението е запазено.";
        try {
            Options options;
            options.timeout = timeout_;
            options.audit = audit_;
            options.services = services_;
            // Either the user's cancel or the shutdown of the workers ends the wait.
            options.cancelled = [cancel, &stop] { return cancel->load() || stop.is_set(); };
            authorize(config, client, [this, &workers](const std::string& url) {
                if (opener_) opener_(url, workers);
            }, std::move(options));
        } catch (const LoginError& e) {
            phase = "error";
            message = e.what();
        } catch (...) {
            phase = "error";
            message = "Google входът не е потвърден. Опитай отново.";
        }
        std::lock_guard done(mutex_);
        phase_ = phase;
        message_ = message;
        running_ = false;
    });
    if (!started) {
        // The till is stopping: no new thread.
        running_ = false;
        phase_ = "error";
        message_ = "Google входът не е потвърден. Опитай отново.";
    }
    return status_locked();
}

// Only asks for the end: the phase stays "waiting" until the worker has noticed the flag and
// written its result. With no sign-in running it changes nothing.
Json Login::cancel() {
    std::lock_guard lock(mutex_);
    if (running_ && cancel_) {
        cancel_->store(true);
        message_ = "Прекратяване на входа…";
    }
    return status_locked();
}

}  // namespace mealtix::apps_script_login
