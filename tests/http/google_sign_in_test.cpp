// The sign-in routes of the built till: what they refuse before any browser opens.
#include <gtest/gtest.h>

#include "till.hpp"

namespace mealtix::testing {
namespace {

// Takes google-auth-start through three refusals, adding one more piece of the profile each time:
// nothing, then a connection, then a client file. The files are written while the till runs, and
// the next request already answers differently. expect_error compares the whole body, so an extra
// member beside the error would fail. A cancel before and after shows the phase idle both times.
void expect_error(const Response& r, const std::string& message) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, json::storage(Json{{"error", message}}));
}

TEST(GoogleSignInRoutes, StartNeedsTheProductionApiFormAndAVerifiedClient) {
    Till till;
    ASSERT_EQ(till.start(), std::nullopt);
    // Cancelling with no sign-in under way is a normal request: it gives 200 and an empty message,
    // not an error.
    const Response idle = till.post("/api/google-auth-cancel", "{}");
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.json()["result"], (Json{{"phase", "idle"}, {"message", ""}}));

    expect_error(till.post("/api/google-auth-start", "{}"), "Google входът още не е настроен за това приложение.");

    // The registry's production entry, which this build pins.
    const Json registry = json::parse(files::read(fs::path(MEALTIX_SOURCE_DIR) / "resources/resource-environments.json"));
    // The script, deployment and sheet identifiers are taken from the registry, so the connection
    // below follows it when an entry changes.
    const Json& production = registry["environments"]["production"];
    const Json config{{"transport", "apps-script-api"},
                      {"apiEnvironment", "production"},
                      {"testOnly", false},
                      {"scriptId", production["apiScriptId"]},
                      {"cloudProjectId", "mealtix-synthetic-01"},
                      {"apiDeploymentId", production["allowedApiDeployments"][0]},
                      {"oauthClientId", "100000000001-syntheticprodclient0000000000000.apps.googleusercontent.com"},
                      {"oauthScopes", {"openid", "https://www.googleapis.com/auth/spreadsheets",
                                       "https://www.googleapis.com/auth/userinfo.email",
                                       "https://www.googleapis.com/auth/drive",
                                       "https://www.googleapis.com/auth/script.scriptapp",
                                       "https://www.googleapis.com/auth/script.external_request"}},
                      {"oauthAccount", "desktop-owner"},
                      {"sales", production["salesSheetId"]},
                      {"returns", production["returnsSheetId"]},
                      {"enabled", true}};
    files::atomic_replace(till.profile() / "google-connection.json", json::storage(config));
    // The message changes from the application to this computer: the connection is now found, but
    // the test has not yet written a client file.
    expect_error(till.post("/api/google-auth-start", "{}"), "Google входът още не е настроен на този компютър.");

    // The client_id equals the one in the connection, while project_id is another-project-0001 and
    // the connection names mealtix-synthetic-01.
    files::atomic_replace(till.profile() / "google-oauth-client.json",
                          json::storage(Json{{"installed", {{"client_id", config["oauthClientId"]},
                                                            {"project_id", "another-project-0001"},
                                                            {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                                                            {"token_uri", "https://oauth2.googleapis.com/token"}}}}));
    expect_error(till.post("/api/google-auth-start", "{}"), "Непроверена настройка за Google вход.");
    // None of the refused starts may leave a sign-in in progress.
    EXPECT_EQ(till.post("/api/google-auth-cancel", "{}").json()["result"]["phase"], "idle");
}

}  // namespace
}  // namespace mealtix::testing
