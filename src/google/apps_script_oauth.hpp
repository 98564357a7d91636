#pragma once
// The owner's OAuth credentials: ID-token verification of the person who signed in,
// the vault entry that holds the credentials (never a file), and the access token for
// the API transport, refreshed from the vault when it is close to expiry.
#include <chrono>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "google/api_release_target.hpp"
#include "platform/credential_vault.hpp"

namespace mealtix::apps_script_oauth {

struct HttpReply {
    long status = 0;
    std::string body;
};

// The HTTPS calls of sign-in: a form POST and a GET, each with its own time-out, no
// redirect followed. Failures to connect throw.
struct OAuthHttp {
    std::function<HttpReply(const std::string& url, const std::string& form, std::chrono::seconds timeout)> post_form;
    std::function<HttpReply(const std::string& url, std::chrono::seconds timeout)> get;
};
// The till's HTTPS client.
OAuthHttp default_http();

// What the sign-in code talks to. Tests replace each part.
struct Services {
    OAuthHttp http = default_http();
    api_release_target::Endpoints endpoints = api_release_target::google();
    clock::Now now = clock::system_now;
    platform::CredentialVault* vault = nullptr;  // nullptr: the system's vault()
};

inline constexpr std::chrono::seconds kHttpTimeout{20};

// The system's vault; RuleError on a system without one.
platform::CredentialVault& vault();
platform::CredentialVault& vault_of(const Services& services);

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form(std::initializer_list<std::pair<std::string, std::string>> pairs);
std::string percent_encode(std::string_view text);

// Verifies the ID token of fresh credentials (`id_token`) against the provider's
// published keys (RS256, issuer, audience CLIENT_ID, expiry) and that it names the owner
// account with a verified address, and that the credentials carry a refresh token.
// LoginError when the person is not the owner; other failures throw as they are.
void verify_owner(const Json& credentials, const Services& services = {});

// An expiry as the authorized-user form writes it: UTC, whole seconds, a final Z.
std::string expiry_text(clock::TimePoint t);

std::string service(const Json& config);
std::string account(const Json& config);
// Stores the credentials (without any ID token) under (service, account).
void save(const Json& config, const Json& credentials, const Services& services = {});

// The owner's access token for the configuration, refreshed and saved when it expires
// in 360 seconds or less. Every failure is an ApiTransportError with auth_required.
std::string access_token(const Json& config, const Services& services = {});

}  // namespace mealtix::apps_script_oauth
