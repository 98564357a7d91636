#pragma once
// The pinned release target of this product build: the one working Apps Script
// project that a production connection must name before any API call or sign-in.
// The identifiers are settings of the build (CMake cache variables MEALTIX_*_ID).
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mealtix::api_release_target {

extern const std::string SCRIPT_ID;
extern const std::string CLOUD_PROJECT_ID;
extern const std::string CLIENT_ID;
extern const std::string OWNER_EMAIL;
extern const std::string DEPLOYMENT_ID;
extern const std::string SALES_ID;
extern const std::string RETURNS_ID;

// Google's OAuth scope address prefix, and the scopes the working project needs.
inline constexpr const char* kScopePrefix = "https://www.googleapis.com/auth/";
const std::vector<std::string>& scopes();

// Google's published sign-in endpoints. The build's constants are `google()`; tests
// hand the sign-in code a fake provider's instead.
struct Endpoints {
    std::string auth;    // the authorisation page
    std::string token;   // code exchange and refresh
    std::string certs;   // the JSON Web Key Set that signs ID tokens
    std::vector<std::string> issuers;  // accepted `iss` of an ID token
};
const Endpoints& google();

// Fails with a RuleError unless the connection settings are the pinned working target.
void validate(const Json& config);

}  // namespace mealtix::api_release_target
