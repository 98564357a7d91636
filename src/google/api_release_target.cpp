/*
 * Holds the identifiers set at build time and compares a connection's settings with them.
 * validate() goes from the environment and the identifiers to the type of testOnly and then to the
 * granted scopes, and throws a RuleError at the first step that fails. scopes() and google() build
 * their values on the first call and return references that stay valid afterwards.
 */
#include "google/api_release_target.hpp"

#include <set>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace mealtix::api_release_target {

// These strings may be built at run time before main, and the order between source files is not
// fixed, so static initialisers elsewhere must not read them.
const std::string SCRIPT_ID = MEALTIX_SCRIPT_ID;
const std::string CLOUD_PROJECT_ID = MEALTIX_CLOUD_PROJECT_ID;
const std::string CLIENT_ID = MEALTIX_CLIENT_ID;
const std::string OWNER_EMAIL = MEALTIX_OWNER_EMAIL;
const std::string DEPLOYMENT_ID = MEALTIX_DEPLOYMENT_ID;
const std::string SALES_ID = MEALTIX_SALES_ID;
const std::string RETURNS_ID = MEALTIX_RETURNS_ID;

const std::vector<std::string>& scopes() {
    static const std::vector<std::string> list = [] {
        // "openid" is a complete scope name; the names in the loop need the address prefix.
        std::vector<std::string> out{"openid"};
        for (const char* name : {"spreadsheets", "userinfo.email", "drive", "script.scriptapp",
                                 "script.external_request"})
            out.push_back(std::string(kScopePrefix) + name);
        return out;
    }();
    return list;
}

const Endpoints& google() {
    static const Endpoints endpoints{
        "https://accounts.google.com/o/oauth2/auth",
        "https://oauth2.googleapis.com/token",
        "https://www.googleapis.com/oauth2/v3/certs",
        {"accounts.google.com", "https://accounts.google.com"},
    };
    return endpoints;
}

namespace {

// A value of another type is a mismatch, not an exception.
bool text_is(const Json& config, const char* key, const std::string& expected) {
    const Json& value = json::member(config, key);
    return value.is_string() && value.get<std::string>() == expected;
}

}  // namespace

void validate(const Json& config) {
    const Json& test_only = json::member(config, "testOnly");
    // A number 0 compares equal to false here; it is refused below as ambiguous.
    const bool test_only_false = (test_only.is_boolean() && !test_only.get<bool>()) ||
                                 (test_only.is_number() && test_only == 0);
    // The last condition makes a build without a deployment id refuse every configuration, even
    // one whose own id is empty too.
    if (!config.is_object() || !text_is(config, "apiEnvironment", "production") || !test_only_false ||
        !text_is(config, "scriptId", SCRIPT_ID) || !text_is(config, "cloudProjectId", CLOUD_PROJECT_ID) ||
        !text_is(config, "apiDeploymentId", DEPLOYMENT_ID) || !text_is(config, "oauthClientId", CLIENT_ID) ||
        !text_is(config, "sales", SALES_ID) || !text_is(config, "returns", RETURNS_ID) || DEPLOYMENT_ID.empty())
        throw RuleError("Работната API настройка не съвпада с проверения проект.");
    // Only a numeric zero gets this far without being a boolean.
    if (!test_only.is_boolean()) throw RuleError("Нееднозначна API среда.");

    const Json& granted = json::member(config, "oauthScopes");
    std::set<std::string> have;
    bool texts = granted.is_array();
    if (texts)
        for (const auto& scope : granted) {
            if (!scope.is_string()) {
                texts = false;
                break;
            }
            have.insert(scope.get<std::string>());
        }
    // Compared as sets: order and repeats do not matter, but an extra scope is refused just like a
    // missing one.
    const std::set<std::string> want(scopes().begin(), scopes().end());
    if (!texts || have != want) throw RuleError("Работните Google разрешения не съвпадат.");
}

}  // namespace mealtix::api_release_target
