/*
 * Holds the owner's Google credentials in the credential vault and hands out an access token for
 * the configured environment. Sign-in first runs verify_owner on fresh credentials, then save
 * stores them without the ID token. Later access_token reads the entry back, compares it with the
 * configuration, and refreshes and saves it again when little lifetime is left. The entry's name
 * comes from service and account, which both reading and writing use, so the two sides meet at the
 * same place. Network, endpoints, clock and vault come in through Services; the vault falls back
 * to one shared per process.
 */
#include "google/apps_script_oauth.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

namespace mealtix::apps_script_oauth {

namespace rt = api_release_target;

namespace {

constexpr const char* kNotOwner = "Разрешението не е за служебния Google акаунт.";
constexpr const char* kSignInNeeded = "Нужно е лично Google влизане.";
constexpr const char* kNotConfirmed = "Google влизането не е потвърдено. Провери достъпа.";
constexpr const char* kUnknownClient = "Непознат работен OAuth клиент.";
// A token this close to its expiry is refreshed before use.
constexpr std::chrono::seconds kRefreshMargin{360};

// Any other text counts as the test side, so service and account then pick the test entry and the
// pinned production checks are skipped.
bool production(const Json& config) { return json::text_of(config, "apiEnvironment") == "production"; }

// The last argument becomes auth_required, which tells the caller that a new sign-in is needed.
ApiTransportError sign_in_error(const std::string& message) { return ApiTransportError(message, false, true); }

// Runs before the signature has been checked, so nothing may act on the decoded claims until
// verified_claims returns them.
Json decode_segment(std::string_view segment) {
    const Json value = json::parse(crypto::base64url_decode(segment));
    if (!value.is_object()) throw std::runtime_error("ID token segment is not an object");
    return value;
}

// The provider's published keys, by key id.
Json published_keys(const Services& services) {
    // An empty std::function would fail with a bare bad_function_call; this gives the failure a
    // readable text.
    if (!services.http.get) throw std::runtime_error("no HTTPS client");
    const HttpReply reply = services.http.get(services.endpoints.certs, kHttpTimeout);
    if (reply.status != 200) throw std::runtime_error("key endpoint answered " + std::to_string(reply.status));
    // Kept by value, because the parsed document is a temporary that ends with this statement.
    const Json keys = json::member(json::parse(reply.body), "keys");
    if (!keys.is_array()) throw std::runtime_error("key set without keys");
    return keys;
}

double seconds_since_epoch(clock::TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The ID token's claims, once its signature, issuer, audience and expiry hold.
Json verified_claims(const std::string& token, const Services& services) {
    const auto first = token.find('.');
    // When the first dot is missing, npos is passed on, so the next test covers both dots at once.
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    // Exactly two dots are accepted. For "a.b.c" first is 1 and second is 3; a third dot or a
    // missing one is refused before anything is decoded.
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        throw std::runtime_error("ID token is not a signed token");
    const Json header = decode_segment(std::string_view(token).substr(0, first));
    const Json claims = decode_segment(std::string_view(token).substr(first + 1, second - first - 1));
    const std::string signature = crypto::base64url_decode(std::string_view(token).substr(second + 1));
    // The algorithm is fixed here instead of being taken from the token, so a header cannot select
    // a weaker check.
    if (json::text_of(header, "alg") != "RS256") throw std::runtime_error("ID token not signed with RS256");
    const std::string kid = json::text_of(header, "kid");

    bool signed_ok = false;
    // The signature covers the encoded text of header and payload with the dot between them, not
    // the decoded JSON. For "a.b.c" that is "a.b".
    const std::string_view message = std::string_view(token).substr(0, second);
    for (const auto& key : published_keys(services)) {
        // A token without a key id is tried against each suitable RSA key; with one, only keys of
        // that id are tried.
        if (json::text_of(key, "kty") != "RSA" || (!kid.empty() && json::text_of(key, "kid") != kid)) continue;
        const Json& alg = json::member(key, "alg");
        // A key may leave out its algorithm; only one that names a different algorithm is skipped.
        if (!alg.is_null() && alg != "RS256") continue;
        if (crypto::rsa_sha256_verify(crypto::base64url_decode(json::text_of(key, "n")),
                                      crypto::base64url_decode(json::text_of(key, "e")), message, signature)) {
            signed_ok = true;
            break;
        }
    }
    if (!signed_ok) throw std::runtime_error("ID token signature not verified");

    const std::string issuer = json::text_of(claims, "iss");
    bool known_issuer = false;
    for (const auto& accepted : services.endpoints.issuers) known_issuer = known_issuer || issuer == accepted;
    if (!known_issuer) throw std::runtime_error("ID token from another issuer");
    const Json& audience = json::member(claims, "aud");
    // The audience must be one string equal to the client id. A list is refused, even if it
    // contains that id.
    if (!audience.is_string() || audience.get<std::string>() != rt::CLIENT_ID)
        throw std::runtime_error("ID token for another audience");
    const Json& expiry = json::member(claims, "exp");
    // There is no allowance for clock differences: a token whose expiry equals the present second
    // is already refused.
    if (!expiry.is_number() || expiry.get<double>() <= seconds_since_epoch(services.now()))
        throw std::runtime_error("ID token expired");
    return claims;
}

// An absent expiry gives nullopt, which access_token answers with a refresh. Text that is present
// but unreadable throws instead and ends as a sign-in failure.
std::optional<clock::TimePoint> expiry_of(const Json& credentials) {
    const std::string text = json::text_of(credentials, "expiry");
    if (text.empty()) return std::nullopt;
    const auto iso = clock::parse_iso(text);
    if (!iso) throw std::runtime_error("unreadable expiry");
    // A time without zone is UTC.
    if (!iso->offset) return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
                          iso->local.time_since_epoch()));
    return iso->instant();
}

// Brings both stored forms, a blank-separated string and an array, to one set, so order and
// repeats do not count in comparisons. A value of another type gives an empty set.
std::set<std::string> scope_set(const Json& scopes) {
    std::set<std::string> out;
    if (scopes.is_string()) {
        // The provider's own form: names separated by blanks.
        const std::string all = scopes.get<std::string>();
        for (std::size_t at = 0; at < all.size();) {
            // At the last name find returns npos, which min cuts to the text's size; the step to
            // end + 1 then ends the loop.
            const auto end = std::min(all.find(' ', at), all.size());
            // Skips the empty piece between two blanks. In "a  b" the second round has at and end
            // both at 2 and adds nothing, and the third adds "b".
            if (end > at) out.insert(all.substr(at, end - at));
            at = end + 1;
        }
    } else if (scopes.is_array()) {
        for (const auto& s : scopes)
            if (s.is_string()) out.insert(s.get<std::string>());
    }
    return out;
}

// The configuration's granted scopes, checked.
std::set<std::string> granted_scopes(const Json& config) {
    const Json& scopes = json::member(config, "oauthScopes");
    // An empty list is refused, so a configuration without scopes can never match an entry without
    // scopes.
    bool ok = scopes.is_array() && !scopes.empty();
    if (ok)
        for (const auto& s : scopes) {
            ok = ok && s.is_string() &&
                 (s.get<std::string>() == "openid" || s.get<std::string>().starts_with(rt::kScopePrefix));
        }
    if (!ok) throw sign_in_error("Липсват проверените OAuth разрешения.");
    return scope_set(scopes);
}

// New access token from the refresh token; the credentials updated in place.
void refresh(Json& credentials, const Services& services) {
    // Everything that can be refused is checked before the credentials change, so a failed refresh
    // leaves them as they were.
    if (!services.http.post_form) throw std::runtime_error("no HTTPS client");
    const std::string refresh_token = json::text_of(credentials, "refresh_token");
    if (refresh_token.empty()) throw std::runtime_error("no refresh token");
    std::string body = form({{"grant_type", "refresh_token"},
                             {"refresh_token", refresh_token},
                             {"client_id", json::text_of(credentials, "client_id")}});
    // The secret is sent only if the entry has one; an empty parameter is not posted.
    if (const std::string secret = json::text_of(credentials, "client_secret"); !secret.empty())
        body += "&client_secret=" + percent_encode(secret);
    // The refresh token goes to the address stored in the entry. access_token compares that
    // address with the configured endpoint first, so keep that check ahead of this call.
    const HttpReply reply = services.http.post_form(json::text_of(credentials, "token_uri"), body, kHttpTimeout);
    if (reply.status != 200) throw std::runtime_error("token refresh answered " + std::to_string(reply.status));
    const Json answer = json::parse(reply.body);
    const std::string token = json::text_of(answer, "access_token");
    const Json& lifetime = json::member(answer, "expires_in");
    if (token.empty() || !lifetime.is_number() || lifetime.get<double>() <= 0)
        throw std::runtime_error("token refresh without a token");
    credentials["token"] = token;
    // Stored as a point in time, since a lifetime means nothing once read later. At second
    // 1,800,000,000 a lifetime of 3599 gives 1,800,003,599.
    credentials["expiry"] = expiry_text(services.now() + std::chrono::seconds(lifetime.get<long long>()));
    // The provider may replace the refresh token. If the answer has none, the old one stays in
    // use.
    if (const std::string rotated = json::text_of(answer, "refresh_token"); !rotated.empty())
        credentials["refresh_token"] = rotated;
}

}  // namespace

OAuthHttp default_http() {
    // Sign-in answers are small; an error answer still reaches the caller with its status.
    constexpr std::size_t kMaxAnswer = 1 << 20;
    // Captures nothing and is copied into both functions, so they stay valid after default_http
    // returns.
    auto call = [](http_client::Request request) {
        try {
            const auto response = http_client::send(request);
            return HttpReply{response.status, response.body};
        } catch (const http_client::HttpError& e) {
            // Only an error status becomes a reply. Other failures, such as a lost connection,
            // have no status to report and go on to the caller.
            if (e.kind != http_client::HttpError::Kind::Status) throw;
            return HttpReply{e.status, e.body};
        }
    };
    OAuthHttp http;
    http.post_form = [call](const std::string& url, const std::string& body, std::chrono::seconds timeout) {
        http_client::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
        request.body = body;
        request.timeout = timeout;
        request.max_bytes = kMaxAnswer;
        return call(std::move(request));
    };
    http.get = [call](const std::string& url, std::chrono::seconds timeout) {
        http_client::Request request;
        request.method = "GET";
        request.url = url;
        request.timeout = timeout;
        request.max_bytes = kMaxAnswer;
        return call(std::move(request));
    };
    return http;
}

platform::CredentialVault& vault() {
    // The system vault is opened once, also when several threads ask together. A null result is
    // kept, so each later call throws the same RuleError; if opening throws, the next call tries
    // again.
    static std::once_flag once;
    static std::unique_ptr<platform::CredentialVault> system;
    std::call_once(once, [] { system = platform::system_vault(); });
    if (!system) throw RuleError("OAuth пробата изисква защитеното хранилище на Mac или Windows.");
    return *system;
}

platform::CredentialVault& vault_of(const Services& services) {
    return services.vault ? *services.vault : vault();
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a signed char of 0x80 or more would give a negative index into
    // digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first, then the low one: '/' is 0x2F and becomes "%2F". A blank becomes
            // "%20", not "+", and non-ASCII text is written byte by byte.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

std::string form(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // The separator goes in front of each pair but the first: ("a", "b c") and ("d", "e") give
        // "a=b%20c&d=e".
        if (!out.empty()) out += '&';
        out += percent_encode(name) + "=" + percent_encode(value);
    }
    return out;
}

void verify_owner(const Json& credentials, const Services& services) {
    const std::string id_token = json::text_of(credentials, "id_token");
    // A missing ID token counts as not being the owner and is refused before the key endpoint is
    // asked.
    if (id_token.empty()) throw LoginError(kNotOwner);
    const Json claims = verified_claims(id_token, services);
    // Both addresses are case-folded, so a different spelling in capitals does not lock the owner
    // out.
    const bool owner = text::casefold(json::text_of(claims, "email")) == text::casefold(rt::OWNER_EMAIL);
    // The refresh token is required here because access_token could not renew the entry later
    // without one.
    if (!owner || !json::is_true(claims, "email_verified") || json::text_of(credentials, "refresh_token").empty())
        throw LoginError(kNotOwner);
}

std::string expiry_text(clock::TimePoint t) {
    // Rounds down to whole seconds, so the written expiry is never later than the real one.
    std::string text = clock::utc_stamp(std::chrono::floor<std::chrono::seconds>(t));
    const std::string suffix = "+00:00";
    // The six characters "+00:00" become "Z". A stamp that ends otherwise is left as it is.
    if (text.ends_with(suffix)) text.replace(text.size() - suffix.size(), suffix.size(), "Z");
    return text;
}

std::string service(const Json& config) {
    if (production(config)) {
        // The pinned target is checked before the production name is given out, so save and
        // access_token cannot reach that entry with a differing configuration.
        rt::validate(config);
        return "Mealtix-AppsScript-API";
    }
    return "Mealtix-AppsScript-API-TEST";
}

std::string account(const Json& config) {
    const std::string name = json::text_of(config, "oauthAccount");
    if (production(config)) {
        if (name != "desktop-owner") throw RuleError("Липсва отделен работен OAuth профил.");
        return name;
    }
    // The prefix keeps test accounts apart from "desktop-owner". It has 9 characters, so 111 more
    // are accepted and 112 are refused.
    if (!name.starts_with("api-test-") || text::length(name) > 120)
        throw RuleError("Липсва отделен тестов OAuth профил.");
    return name;
}

void save(const Json& config, const Json& credentials, const Services& services) {
    // Checked before the write, so credentials of another client cannot replace the production
    // entry.
    if (production(config) && json::text_of(credentials, "client_id") != rt::CLIENT_ID)
        throw RuleError(kUnknownClient);
    Json stored = credentials;
    // The ID token proved the owner once; it is not a credential to keep.
    stored.erase("id_token");
    // The names are worked out before write runs; if service or account throws, the stored entry
    // stays untouched.
    vault_of(services).write(service(config), account(config), json::compact(stored));
}

std::string access_token(const Json& config, const Services& services) {
    std::string name, user;
    // Kept apart from the block below, whose general handler would replace these specific messages
    // with kNotConfirmed.
    try {
        name = service(config);
        user = account(config);
    } catch (const RuleError& e) {
        throw sign_in_error(e.what());
    }
    try {
        const auto secret = vault_of(services).read(name, user);
        if (!secret || secret->empty()) throw sign_in_error(kSignInNeeded);
        Json credentials = json::parse(*secret);
        if (!credentials.is_object()) throw std::runtime_error("vault entry is not an object");
        // Must stay ahead of refresh, which posts the refresh token to this stored address.
        if (json::text_of(credentials, "token_uri") != services.endpoints.token)
            throw sign_in_error("Невалидна OAuth настройка.");
        if (production(config) && json::text_of(credentials, "client_id") != rt::CLIENT_ID)
            throw sign_in_error(kUnknownClient);
        const std::set<std::string> scopes = granted_scopes(config);
        // The sets must be equal: a stored scope too many is refused just like one too few. A
        // refresh cannot repair this, so the owner is asked to sign in again.
        if (scope_set(json::member(credentials, "scopes")) != scopes)
            throw sign_in_error("Google разрешенията се различават. Нужно е ново влизане.");
        // Puts the configuration's form of the list in place of the stored one; it reaches the
        // vault only if the entry is saved below.
        credentials["scopes"] = json::member(config, "oauthScopes");

        const auto expiry = expiry_of(credentials);
        // With 361 seconds left the stored token is used, with 360 it is refreshed. The test for
        // an absent expiry has to come before the subtraction that reads it.
        if (json::text_of(credentials, "token").empty() || !expiry || *expiry - services.now() <= kRefreshMargin) {
            refresh(credentials, services);
            // Saved before the token is handed out, so that the next call finds the new token and
            // any replaced refresh token.
            save(config, credentials, services);
        }
        return json::text_of(credentials, "token");
    } catch (const ApiTransportError&) {
        // Stands before the general handler so that the messages chosen above reach the caller
        // unchanged.
        throw;
    } catch (const std::exception&) {
        // Unreadable JSON, network errors and refused refreshes all end here as one message that
        // asks for a sign-in.
        throw sign_in_error(kNotConfirmed);
    }
}

}  // namespace mealtix::apps_script_oauth
