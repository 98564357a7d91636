/*
 * Checks the pinned production target, the refresh of the access token and the naming of vault
 * entries. The Refresh fixture puts an in-memory vault, a fixed clock and a recorded token
 * endpoint into Services, so no test there needs the network or the system's vault. Its tests
 * store an entry with a chosen remaining lifetime, call access_token, and then look at the posted
 * forms and at what the vault holds.
 */
#include "google/apps_script_oauth.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace mealtix::apps_script_oauth {
namespace {

namespace rt = api_release_target;

// A configuration that rt::validate accepts. The tests copy it and change one field, so a refusal
// can be put down to that field.
Json production_config() {
    return Json{{"transport", "apps-script-api"}, {"apiEnvironment", "production"}, {"testOnly", false},
                {"scriptId", rt::SCRIPT_ID},       {"cloudProjectId", rt::CLOUD_PROJECT_ID},
                {"apiDeploymentId", rt::DEPLOYMENT_ID}, {"oauthClientId", rt::CLIENT_ID},
                {"oauthScopes", rt::scopes()},     {"oauthAccount", "desktop-owner"},
                {"sales", rt::SALES_ID},           {"returns", rt::RETURNS_ID}};
}

TEST(ReleaseTarget, ScopesAreASetAndTheTargetIsPinned) {
    EXPECT_NO_THROW(rt::validate(production_config()));
    Json reordered = production_config();
    // The two iterators come from separate calls, so rt::scopes() has to give access to one and
    // the same container.
    std::vector<std::string> scopes(rt::scopes().rbegin(), rt::scopes().rend());
    scopes.push_back("openid");  // a repeat does not matter either
    reordered["oauthScopes"] = scopes;
    EXPECT_NO_THROW(rt::validate(reordered));

    // An accepted configuration gives an empty string, which fails the comparisons below instead
    // of passing unnoticed.
    auto refused = [](Json config) {
        try {
            rt::validate(config);
            return std::string();
        } catch (const RuleError& e) {
            return std::string(e.what());
        }
    };
    Json extra = production_config();
    // The added scope has the accepted prefix, so it is the exact set that refuses it, not the
    // form of the name.
    extra["oauthScopes"].push_back(std::string(rt::kScopePrefix) + "gmail.send");
    EXPECT_EQ(refused(extra), "Работните Google разрешения не съвпадат.");
    Json zero = production_config();
    // The number 0 is not taken for false; the field must hold a real boolean, and its refusal has
    // a message of its own.
    zero["testOnly"] = 0;
    EXPECT_EQ(refused(zero), "Нееднозначна API среда.");
    Json other = production_config();
    other["sales"] = "another";
    EXPECT_EQ(refused(other), "Работната API настройка не съвпада с проверения проект.");
    Json test = production_config();
    // The production ids under a test environment are refused as well, not only wrong ids under
    // production.
    test["apiEnvironment"] = "test";
    EXPECT_EQ(refused(test), "Работната API настройка не съвпада с проверения проект.");
}

// A vault entry and a token endpoint that counts its refreshes.
struct Refresh : ::testing::Test {
    platform::MemoryVault vault;
    // A fixed time makes the expiry limits exact to the second.
    clock::TimePoint now = clock::TimePoint(std::chrono::seconds(1'800'000'000));
    std::vector<std::string> posted;
    // The functions hold a pointer to the fixture, so the returned Services must not outlive it.
    Services services() {
        Services s;
        s.vault = &vault;
        s.now = [this] { return now; };
        // Each refresh is checked for address and time-out here, and its form is kept, so
        // posted.size() is the number of refreshes.
        s.http.post_form = [this](const std::string& url, const std::string& body, std::chrono::seconds timeout) {
            EXPECT_EQ(url, rt::google().token);
            EXPECT_EQ(timeout, std::chrono::seconds(20));
            posted.push_back(body);
            return HttpReply{200, R"({"access_token": "fresh", "expires_in": 3599, "token_type": "Bearer"})"};
        };
        return s;
    }
    void store(std::chrono::seconds left, Json scopes = rt::scopes()) {
        const std::string expiry = clock::utc_stamp(now + left);
        // Written under literal names instead of through save, so the tests also notice if service
        // or account starts to name another entry.
        vault.write("Mealtix-AppsScript-API", "desktop-owner",
                    json::compact(Json{{"token", "old"}, {"refresh_token", "r-1"}, {"token_uri", rt::google().token},
                                       {"client_id", rt::CLIENT_ID}, {"client_secret", "s"}, {"scopes", scopes},
                                       // the authorized-user form: UTC without a zone
                                       {"expiry", expiry.substr(0, expiry.size() - 6)}}));
    }
    Json entry() { return json::parse(*vault.read("Mealtix-AppsScript-API", "desktop-owner")); }
};

TEST_F(Refresh, TokenCloseToExpiryIsRefreshedAndSaved) {
    // 361 seconds is just above the margin of 360, so the stored token comes back and nothing is
    // posted.
    store(std::chrono::seconds(361));
    EXPECT_EQ(access_token(production_config(), services()), "old");
    EXPECT_TRUE(posted.empty());

    store(std::chrono::seconds(360));
    // Read after store, whose own write would otherwise count; the difference of one is the save
    // done by access_token.
    const int writes = vault.writes();
    EXPECT_EQ(access_token(production_config(), services()), "fresh");
    ASSERT_EQ(posted.size(), 1u);
    // Compares the whole form, so the order of the fields and the encoding of the client id are
    // fixed too.
    EXPECT_EQ(posted[0], "grant_type=refresh_token&refresh_token=r-1&client_id=" + percent_encode(rt::CLIENT_ID) +
                             "&client_secret=s");
    EXPECT_EQ(vault.writes(), writes + 1);
    EXPECT_EQ(entry()["token"], "fresh");
    // The endpoint's answer has no refresh token, so the stored one must survive the save.
    EXPECT_EQ(entry()["refresh_token"], "r-1");
    // The first 19 characters are the date and time up to the seconds; the zone is replaced by
    // "Z".
    EXPECT_EQ(entry()["expiry"], clock::utc_stamp(now + std::chrono::seconds(3599)).substr(0, 19) + "Z");
    // The saved token is now used as it is.
    EXPECT_EQ(access_token(production_config(), services()), "fresh");
    // The saved token has 3599 seconds left, far above 360, so the second call posts nothing.
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(Refresh, ScopesAndEntryAreCheckedAsSignInFailures) {
    // Returns "none" on success, so one helper serves both the accepted and the refused cases, and
    // it checks auth_required on each refusal.
    auto failure = [&](const Json& config) {
        try {
            access_token(config, services());
            return std::string("none");
        } catch (const ApiTransportError& e) {
            EXPECT_TRUE(e.auth_required);
            return std::string(e.what());
        }
    };
    // Nothing has been stored yet, so this is the answer for an empty vault.
    EXPECT_EQ(failure(production_config()), "Нужно е лично Google влизане.");

    std::vector<std::string> reordered(rt::scopes().rbegin(), rt::scopes().rend());
    // 3000 seconds left keeps the refresh out of these cases, so only the scope comparison
    // decides.
    store(std::chrono::seconds(3000), reordered);
    EXPECT_EQ(failure(production_config()), "none");

    Json more = rt::scopes();
    more.push_back(std::string(rt::kScopePrefix) + "gmail.send");
    store(std::chrono::seconds(3000), more);
    EXPECT_EQ(failure(production_config()), "Google разрешенията се различават. Нужно е ново влизане.");

    store(std::chrono::seconds(3000));
    Json no_scopes = production_config();
    // "email" is neither "openid" nor a name with the accepted prefix. In production the refusal
    // already comes from service, before the vault is read.
    no_scopes["oauthScopes"] = Json::array({"email"});
    // Production checks the pinned target first.
    EXPECT_EQ(failure(no_scopes), "Работните Google разрешения не съвпадат.");
    const Json test{{"apiEnvironment", "test"}, {"oauthAccount", "api-test-1"}, {"oauthScopes", Json::array({"email"})}};
    // The copied entry has the right token address, so the test configuration gets as far as the
    // check of its own scopes.
    vault.write("Mealtix-AppsScript-API-TEST", "api-test-1", *vault.read("Mealtix-AppsScript-API", "desktop-owner"));
    EXPECT_EQ(failure(test), "Липсват проверените OAuth разрешения.");

    // A refresh the provider refuses leaves the entry as it was.
    store(std::chrono::seconds(10));
    const std::string before = *vault.read("Mealtix-AppsScript-API", "desktop-owner");
    Services refusing = services();
    // An error status comes back as a reply, not as an exception, just as default_http delivers
    // it.
    refusing.http.post_form = [](const std::string&, const std::string&, std::chrono::seconds) {
        return HttpReply{400, R"({"error": "invalid_grant"})"};
    };
    try {
        access_token(production_config(), refusing);
        ADD_FAILURE();
    } catch (const ApiTransportError& e) {
        EXPECT_STREQ(e.what(), "Google влизането не е потвърдено. Провери достъпа.");
    }
    // The refresh throws before save is reached, so the entry must be the same to the last
    // character.
    EXPECT_EQ(*vault.read("Mealtix-AppsScript-API", "desktop-owner"), before);
}

TEST(Vault, ServiceAndAccountFollowTheEnvironment) {
    EXPECT_EQ(service(production_config()), "Mealtix-AppsScript-API");
    EXPECT_EQ(account(production_config()), "desktop-owner");
    const Json test{{"apiEnvironment", "test"}, {"oauthAccount", "api-test-till-1"}};
    EXPECT_EQ(service(test), "Mealtix-AppsScript-API-TEST");
    EXPECT_EQ(account(test), "api-test-till-1");
    EXPECT_THROW(account(Json{{"apiEnvironment", "test"}, {"oauthAccount", "desktop-owner"}}), RuleError);
    // 9 characters of prefix and 112 more make 121, one above the limit of 120.
    EXPECT_THROW(account(Json{{"apiEnvironment", "test"}, {"oauthAccount", "api-test-" + std::string(112, 'x')}}), RuleError);
    Json foreign = production_config();
    platform::MemoryVault memory;
    Services s;
    s.vault = &memory;
    // The configuration itself is valid here; only the client id of the credentials causes the
    // refusal.
    EXPECT_THROW(save(foreign, Json{{"client_id", "another"}}, s), RuleError);
#if !defined(_WIN32) && !defined(__APPLE__)
    try {
        // Where the platform has no vault of its own, asking for it must give the rule's message
        // instead of a null reference.
        vault();
        ADD_FAILURE();
    } catch (const RuleError& e) {
        EXPECT_STREQ(e.what(), "OAuth пробата изисква защитеното хранилище на Mac или Windows.");
    }
#endif
}

}  // namespace
}  // namespace mealtix::apps_script_oauth
