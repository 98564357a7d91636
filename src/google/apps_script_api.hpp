#pragma once
// The one road to the shared ledger's gateway. `remote` reads the connection file,
// applies the environment guard, sends one request through the Apps Script API run
// method and hands back the gateway's reply only after testing it. Nothing is ever
// sent twice here (no redirect is followed); every failure says whether a retry can
// help, so callers keep their queue rows and resend the same operation identity.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::apps_script_api {

inline constexpr const char* FUNCTION = "desktopApiExchange";
inline constexpr std::size_t MAX_RESPONSE = 3000000;
inline constexpr std::size_t MAX_INFLATED = 12000000;
inline constexpr std::chrono::seconds API_TIMEOUT{45};
inline constexpr const char* API_ORIGIN = "https://script.googleapis.com";
// The synthetic TEST project (a setting of the build).
inline constexpr const char* TEST_SCRIPT_ID = MEALTIX_TEST_SCRIPT_ID;
// The bearer token sent to the loopback synthetic gateway (no vault there).
inline constexpr const char* SYNTHETIC_TOKEN = "synthetic-local";

// The sync cycle's failure marker, one per thread: request threads never mark the
// background cycle, nor the reverse.
struct Cycle {
    std::optional<GoogleConnectionError> failure;
};
inline thread_local Cycle CYCLE;

// A new GoogleConnectionError ("Няма потвърдена връзка с Google. " + message); a
// retryable one is also kept in this thread's CYCLE.failure.
GoogleConnectionError connection_failure(const std::string& message, bool retryable = false);

// The reply when it is the gateway's own success; else a connection error, a
// GoogleBusinessError with the gateway's text, or a RuleError on a version mismatch.
const Json& validate_gateway_result(const Json& result);

// The owner's bearer token for a configuration.
using TokenProvider = std::function<std::string(const Json& config)>;
// Performs one HTTP request; failures are http_client::HttpError.
using Opener = std::function<http_client::Response(const http_client::Request&)>;
// The release-target check of a production configuration; throws to refuse it.
using ReleaseCheck = std::function<void(const Json& config)>;

// What the transport is given besides the configuration.
struct Road {
    TokenProvider token_provider;  // empty: no token ("Нужно е Google влизане.")
    Opener opener;                 // empty: http_client::send
    ReleaseCheck release_check;    // empty: a production configuration is refused
    std::string origin = API_ORIGIN;
    std::chrono::milliseconds timeout = API_TIMEOUT;
    // The workers' stop signal: a call in flight at shutdown ends at once, unconfirmed.
    const StopSignal* stop = nullptr;
};

// The run URL of an API configuration, or ApiTransportError.
std::string validate_config(const Json& config, const ReleaseCheck& release_check = {},
                            std::string_view origin = API_ORIGIN);

// One API run: the decoded reply object of the gateway, or ApiTransportError.
Json exchange(const Json& config, const Json& payload, const Road& road);

// The raw body of an API answer turned into the gateway's reply object.
Json decode_operation(std::string_view raw);

// What remote needs besides the ledger; made once at start-up.
struct Connection {
    std::filesystem::path root;  // the resource folder (the registry)
    platform::Env env = platform::process_env();
    Road road;  // for the real API; the synthetic gateway gets its own token
};

// Tests the reply of action with the members of args (an object, in its order) sent
// after `key` and `action`. s is used only for its path (the profile folder).
Json remote(Store& s, std::string_view action, const Json& args, const Connection& connection);

// MEALTIX_SYNTHETIC_GATEWAY: allowed only in the local synthetic mode; start-up stops
// otherwise (RuleError).
void check_synthetic_gateway(const platform::Env& env);
// How long a call to the loopback synthetic gateway waits for its answer:
// MEALTIX_SYNTHETIC_API_TIMEOUT_MS (100 ms up to API_TIMEOUT), so the tests of a lost
// reply need not wait the real API's time; API_TIMEOUT when unset or not a number.
std::chrono::milliseconds synthetic_timeout(const platform::Env& env);
// The loopback origin of a synthetic gateway value, or nullopt when the value is not
// exactly http://127.0.0.1:PORT or http://[::1]:PORT.
std::optional<std::string> synthetic_origin(std::string_view value);

}  // namespace mealtix::apps_script_api
