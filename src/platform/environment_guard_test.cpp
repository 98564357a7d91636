/*
 * Exercises the rules that decide which environment a run belongs to and whether a configuration
 * and a profile folder may be used in it. The tests go from selecting a mode out of a map of
 * variables, through matching a config against a registry, to the whole profile check on real
 * files in temporary folders. Refusals are compared by their exact text and an empty string stands
 * for acceptance, so a case with two faults also shows which check runs first. The profile tests
 * share a fixture, and inside one test later steps often rely on files that earlier steps left
 * behind.
 */
#include "platform/environment_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <stdlib.h>

#include "core/errors.hpp"
#include "testing/fixtures.hpp"

#ifndef MEALTIX_SOURCE_DIR
// Without a definition from the build, the shipped registry is looked up relative to the working
// directory, so the tests then have to run from the source root.
#define MEALTIX_SOURCE_DIR "."
#endif

namespace mealtix::environment_guard {
namespace {

using test_support::refusal;
using test_support::TempFolder;

using platform::fixed_env;
using Vars = std::map<std::string, std::string>;

// The expected texts are spelled out here instead of being taken from the guard, so a changed
// wording makes the tests fail.
const char* const kEnvironmentMismatch = "Средата на връзката не съвпада с устройството.";
const char* const kProductionOnTest = "A production package cannot open a TEST profile.";
const char* const kReleaseProfile = "Release acceptance requires its own marked profile.";
const char* const kCommonProfile = "Нужен е изрично избран отделен общ TEST профил.";
const char* const kCommonMismatch = "Несъответствие на TEST профила.";
const char* const kSynthetic =
    "ТЕСТ: нужен е отделен синтетичен профил. Работният профил не се отваря.";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// guard reads it. An existing file is replaced. Binary mode keeps line endings such as "\r\n"
// exactly as given, which the marker cases depend on.
void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Every identifier differs between the two entries, so a value taken from the wrong environment
// cannot match by accident. There is no "common-test" entry.
Json test_registry() {
    return Json::parse(R"({"environments": {
        "test": {"apiScriptId": "script-T", "salesSheetId": "sales-T", "returnsSheetId": "returns-T",
                 "allowedApiDeployments": ["deploy-T1", "deploy-T2"]},
        "production": {"apiScriptId": "script-P", "salesSheetId": "sales-P", "returnsSheetId": "returns-P",
                       "allowedApiDeployments": ["deploy-P"]}}})");
}

// Agrees with the "test" entry, where scriptId is compared with apiScriptId, sales with
// salesSheetId and returns with returnsSheetId. The deployment is the second of the two allowed,
// so a check that looked only at the first would fail.
Json test_config() {
    return {{"apiEnvironment", "test"}, {"testOnly", true}, {"scriptId", "script-T"},
            {"sales", "sales-T"}, {"returns", "returns-T"}, {"apiDeploymentId", "deploy-T2"}};
}

// The production counterpart carries testOnly as an explicit false; the Production profile test
// shows that leaving the key out is refused.
Json production_config() {
    return {{"apiEnvironment", "production"}, {"testOnly", false}, {"scriptId", "script-P"},
            {"sales", "sales-P"}, {"returns", "returns-P"}, {"apiDeploymentId", "deploy-P"}};
}

// The registry environment follows the common flag and not the mode: release acceptance together
// with MEALTIX_COMMON_TEST gives Mode::ReleaseAcceptance but "common-test". The common flag also
// works without MEALTIX_TEST_MODE, while test mode alone gives LocalSynthetic, the one mode here
// with common_enabled false.
TEST(EnvironmentMode, SelectionTable) {
    struct Case {
        Vars env;
        Mode mode;
        bool common;
        const char* registry_environment;
    };
    const Case cases[] = {
        {{}, Mode::Production, true, "production"},
        {{{"MEALTIX_TEST_MODE", "1"}}, Mode::LocalSynthetic, false, "production"},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_COMMON_TEST", "1"}}, Mode::CommonTest, true,
         "common-test"},
        {{{"MEALTIX_COMMON_TEST", "1"}}, Mode::CommonTest, true, "common-test"},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_RELEASE_ACCEPTANCE", "1"}},
         Mode::ReleaseAcceptance, true, "production"},
        {{{"MEALTIX_RELEASE_ACCEPTANCE", "1"}, {"MEALTIX_COMMON_TEST", "1"}},
         Mode::ReleaseAcceptance, true, "common-test"},
        // Only "1" switches a flag on.
        {{{"MEALTIX_TEST_MODE", "true"}, {"MEALTIX_COMMON_TEST", "yes"}}, Mode::Production, true,
         "production"},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_RELEASE_ACCEPTANCE", "0"}, {"MEALTIX_COMMON_TEST", ""}},
         Mode::LocalSynthetic, false, "production"},
    };
    for (const auto& c : cases) {
        auto env = fixed_env(c.env);
        // The index comes from the element's address, so the loop variable has to stay a reference
        // into the array; a copy would make the subtraction meaningless.
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(mode(env), c.mode);
        EXPECT_EQ(common_enabled(env), c.common);
        EXPECT_EQ(expected_registry_environment(env), c.registry_environment);
    }
}

// Pins the order of the checks: the environment name, then the shape of the config with its
// environment and testOnly, then the resources.
TEST(AssertTarget, ChecksEachStepInOrder) {
    const Json registry = test_registry();
    // Both untouched configs must pass first, so that a refusal below can be put down to the
    // change made by its case.
    EXPECT_TRUE(assert_target(test_config(), "test", registry));
    EXPECT_TRUE(assert_target(production_config(), "production", registry));

    struct Case {
        const char* name;
        // Edits the config in place and may replace the whole value, as the cases assigning an
        // array or null do.
        std::function<void(Json&)> change;
        std::string expected;  // environment checked against
        std::string message;
    };
    // Cases with several faults fix the precedence: with both sales and returns wrong, the message
    // names sales. The testOnly cases show that the flag must be a real boolean, since 1 and
    // "true" are refused like a missing key.
    const Case cases[] = {
        {"unknown environment", [](Json&) {}, "common-test", "Непозната среда."},
        {"unknown environment before a broken config", [](Json& c) { c = Json::array(); }, "",
         "Непозната среда."},
        {"not an object", [](Json& c) { c = nullptr; }, "test", kEnvironmentMismatch},
        {"test settings for production", [](Json&) {}, "production", kEnvironmentMismatch},
        {"other environment", [](Json& c) { c["apiEnvironment"] = "production"; }, "test",
         kEnvironmentMismatch},
        {"testOnly missing", [](Json& c) { c.erase("testOnly"); }, "test", kEnvironmentMismatch},
        {"testOnly false", [](Json& c) { c["testOnly"] = false; }, "test", kEnvironmentMismatch},
        {"testOnly 1", [](Json& c) { c["testOnly"] = 1; }, "test", kEnvironmentMismatch},
        {"testOnly text", [](Json& c) { c["testOnly"] = "true"; }, "test", kEnvironmentMismatch},
        {"scriptId before sales and returns",
         [](Json& c) { c["scriptId"] = "x"; c["sales"] = "x"; c["returns"] = "x"; }, "test",
         "Непроверен ресурс: scriptId"},
        {"sales before returns", [](Json& c) { c["sales"] = "sales-P"; c["returns"] = "x"; },
         "test", "Непроверен ресурс: sales"},
        {"returns", [](Json& c) { c["returns"] = "returns-P"; }, "test",
         "Непроверен ресурс: returns"},
        {"scriptId missing", [](Json& c) { c.erase("scriptId"); }, "test",
         "Непроверен ресурс: scriptId"},
        {"deployment of production", [](Json& c) { c["apiDeploymentId"] = "deploy-P"; }, "test",
         "Непроверен API адрес."},
        {"deployment missing", [](Json& c) { c.erase("apiDeploymentId"); }, "test",
         "Непроверен API адрес."},
        {"deployment as a list", [](Json& c) { c["apiDeploymentId"] = Json::array({"deploy-T1"}); },
         "test", "Непроверен API адрес."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps one case's change from reaching the next.
        Json config = test_config();
        c.change(config);
        EXPECT_EQ(refusal([&] { assert_target(config, c.expected, registry); }), c.message);
    }
}

TEST(LocalOnlyTransport, RefusesEveryCallButReportsForeignSettingsFirst) {
    const Json registry = test_registry();
    // Even a config that matches the test entry is refused, so passing the target check does not
    // open this transport.
    EXPECT_EQ(refusal([&] { local_only_transport(test_config(), registry); }),
              "LOCAL TEST: реалните Google заявки са забранени; използвай синтетичен транспорт.");
    // The mismatch message wins here because the config is checked against the test entry before
    // the general refusal is raised.
    EXPECT_EQ(refusal([&] { local_only_transport(production_config(), registry); }),
              kEnvironmentMismatch);
}

// The same path is rewritten between calls, so a result cached from the first read would fail the
// second comparison.
TEST(Registry, ReadEachTimeAndRefusedWhenDamaged) {
    TempFolder root;
    const fs::path file = root.path / "resource-environments.json";
    write(file, test_registry().dump());
    EXPECT_EQ(registry(root.path), test_registry());
    // Valid JSON without entries still loads; the failure comes only when assert_target needs the
    // missing entry.
    write(file, R"({"environments": {}})");
    EXPECT_EQ(registry(root.path), Json::parse(R"({"environments": {}})"));
    // An entry without its identifiers can check nothing.
    EXPECT_THROW(assert_target(test_config(), "test", registry(root.path)), FileError);
    // Cut off in the middle of the object, so parsing fails; a missing file below must give the
    // same error type.
    write(file, "{\"environments\": ");
    EXPECT_THROW(registry(root.path), FileError);
    fs::remove(file);
    EXPECT_THROW(registry(root.path), FileError);
}

// prefix followed by exactly n characters of the URL-safe Base64 alphabet.
bool identifier(const Json& value, std::string_view prefix, std::size_t n) {
    // Has to come first, because get_ref throws when the value is not a string.
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // The exact length is checked before the prefix is skipped, which keeps the iterator below in
    // range. Prefix "AKfycb" with n = 66 therefore needs 72 characters.
    if (s.size() != prefix.size() + n || s.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(s.begin() + prefix.size(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

TEST(Registry, ShippedFileHoldsWellFormedDistinctIdentifiers) {
    const Json shipped = registry(fs::path(MEALTIX_SOURCE_DIR) / "resources");
    const Json& test = shipped["environments"]["test"];
    const Json& production = shipped["environments"]["production"];
    for (const Json* entry : {&test, &production}) {
        EXPECT_TRUE(identifier((*entry)["apiScriptId"], "1", 56));
        EXPECT_TRUE(identifier((*entry)["salesSheetId"], "", 44));
        EXPECT_TRUE(identifier((*entry)["returnsSheetId"], "", 44));
        // An empty list would let the loop below pass without checking anything, so the test stops
        // here.
        ASSERT_FALSE((*entry)["allowedApiDeployments"].empty());
        for (const auto& d : (*entry)["allowedApiDeployments"]) {
            EXPECT_TRUE(identifier(d, "AKfycb", 66));
        }
    }
    for (const char* id : {"apiScriptId", "salesSheetId", "returnsSheetId"}) {
        EXPECT_NE(test[id], production[id]) << id;
    }
    EXPECT_NE(test["allowedApiDeployments"], production["allowedApiDeployments"]);
}

// --- profile check --------------------------------------------------------------

class AssertProfile : public ::testing::Test {
protected:
    // The registry lies in root, apart from the profile, which starts as an empty folder under dir
    // for each test.
    void SetUp() override {
        write(root.path / "resource-environments.json", test_registry().dump());
        fs::create_directory(profile);
    }

    // Returns the refusal text, or an empty string when the profile is accepted. The ledger file
    // itself usually does not exist, so acceptance must not depend on it.
    std::string check(const Vars& vars) {
        return refusal([&] { assert_profile(profile / "tixel.sqlite", root.path, fixed_env(vars)); });
    }

    // Writes both marker files with a binding that names the registry's test sheet; calling it
    // again restores a binding changed by a test.
    void common_test_profile() {
        write(profile / "API-TEST-PROFILE", "");
        write(profile / "COMMON-TEST-PROFILE", R"({"environment": "common-test", "salesSheetId": "sales-T"})");
    }

    TempFolder root;
    TempFolder dir;
    // Must stay declared after dir, because members are initialized in declaration order and this
    // one reads dir.path.
    fs::path profile = dir.path / "profile";
};

TEST_F(AssertProfile, ReturnsTheResolvedLedgerPath) {
    // The folder has to exist for "sub/.." to be resolved through the file system.
    fs::create_directory(profile / "sub");
    fs::path got = assert_profile(profile / "sub" / ".." / "tixel.sqlite", root.path, fixed_env({}));
    // The expectation is canonical too, since the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(got, fs::canonical(profile) / "tixel.sqlite");
}

TEST_F(AssertProfile, Production) {
    const std::string production = production_config().dump();
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string message;
    };
    // For the TEST markers presence alone is enough to refuse, whether the file is empty or holds
    // "{}". A connection file cut to 40 characters is reported as a mismatch and not as a parse
    // error.
    const Case cases[] = {
        {"fresh profile", {}, ""},
        {"sound connection", {{"google-connection.json", production}}, ""},
        {"api test marker", {{"API-TEST-PROFILE", ""}}, kProductionOnTest},
        {"common test marker", {{"COMMON-TEST-PROFILE", "{}"}}, kProductionOnTest},
        {"test connection", {{"google-connection.json", test_config().dump()}}, kEnvironmentMismatch},
        {"testOnly missing",
         {{"google-connection.json", [] { Json c = production_config(); c.erase("testOnly"); return c.dump(); }()}},
         kEnvironmentMismatch},
        {"damaged connection", {{"google-connection.json", production.substr(0, 40)}},
         kEnvironmentMismatch},
        {"foreign sheet",
         {{"google-connection.json", [] { Json c = production_config(); c["sales"] = "sales-T"; return c.dump(); }()}},
         "Непроверен ресурс: sales"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case would otherwise remain, and a leftover marker would decide
        // the next result.
        fs::remove_all(profile);
        fs::create_directory(profile);
        for (const auto& [name, content] : c.files) write(profile / name, content);
        EXPECT_EQ(check({}), c.message);
        // The release variables alone change nothing about a TEST marker.
        EXPECT_EQ(check({{"MEALTIX_RELEASE_ACCEPTANCE", "0"}}), c.message);
    }
}

TEST_F(AssertProfile, ReleaseAcceptance) {
    // The trailing slash shows that MEALTIX_DATA is compared as a location, not as text.
    const Vars release{{"MEALTIX_RELEASE_ACCEPTANCE", "1"}, {"MEALTIX_DATA", profile.string() + "/"}};
    EXPECT_EQ(check(release), kReleaseProfile);  // not marked yet
    write(profile / ".release-acceptance", "");
    EXPECT_EQ(check(release), "");
    // The marker is now in place, so these refusals come from MEALTIX_DATA alone: unset, empty, or
    // naming the parent of the profile.
    EXPECT_EQ(check({{"MEALTIX_RELEASE_ACCEPTANCE", "1"}}), kReleaseProfile);
    EXPECT_EQ(check({{"MEALTIX_RELEASE_ACCEPTANCE", "1"}, {"MEALTIX_DATA", ""}}), kReleaseProfile);
    EXPECT_EQ(check({{"MEALTIX_RELEASE_ACCEPTANCE", "1"}, {"MEALTIX_DATA", dir.path.string()}}),
              kReleaseProfile);

    // The marker does not replace the connection check: a production connection passes and a test
    // one is still refused.
    write(profile / "google-connection.json", production_config().dump());
    EXPECT_EQ(check(release), "");
    write(profile / "google-connection.json", test_config().dump());
    EXPECT_EQ(check(release), kEnvironmentMismatch);
}

TEST_F(AssertProfile, CommonTest) {
    // The "." component in MEALTIX_DATA must not keep it from matching the profile folder.
    const Vars common{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_COMMON_TEST", "1"},
                      {"MEALTIX_DATA", (dir.path / "." / "profile").string()}};
    EXPECT_EQ(check(common), kCommonProfile);
    common_test_profile();
    EXPECT_EQ(check(common), "");

    // With valid markers present, a data folder that is elsewhere or unset is still refused.
    Vars elsewhere = common;
    elsewhere["MEALTIX_DATA"] = dir.path.string();
    EXPECT_EQ(check(elsewhere), kCommonProfile);
    Vars unset = common;
    unset.erase("MEALTIX_DATA");
    EXPECT_EQ(check(unset), kCommonProfile);

    fs::remove(profile / "API-TEST-PROFILE");
    fs::create_directory(profile / "API-TEST-PROFILE");  // a folder is no marker file
    EXPECT_EQ(check(common), kCommonProfile);
    fs::remove(profile / "API-TEST-PROFILE");
    write(profile / "API-TEST-PROFILE", "");

    struct Case {
        const char* content;
        const char* message;
    };
    // The binding must be an object with exactly these two keys in either order. An extra key, a
    // missing one, a list in place of the text, or damaged JSON all give the same mismatch.
    const Case bindings[] = {
        {R"({"salesSheetId": "sales-T", "environment": "common-test"})", ""},
        {R"({"environment": "common-test", "salesSheetId": "sales-P"})", kCommonMismatch},
        {R"({"environment": "test", "salesSheetId": "sales-T"})", kCommonMismatch},
        {R"({"environment": "common-test", "salesSheetId": "sales-T", "note": 1})", kCommonMismatch},
        {R"({"environment": "common-test"})", kCommonMismatch},
        {R"({"environment": "common-test", "salesSheetId": ["sales-T"]})", kCommonMismatch},
        {R"([{"environment": "common-test", "salesSheetId": "sales-T"}])", kCommonMismatch},
        {R"({"environment": "common-test", "salesSheetId": "sales-T")", kCommonMismatch},
        {"", kCommonMismatch},
    };
    for (const auto& b : bindings) {
        SCOPED_TRACE(b.content);
        write(profile / "COMMON-TEST-PROFILE", b.content);
        EXPECT_EQ(check(common), b.message);
    }

    // The last binding case left an empty file, which would be refused before the connection could
    // be judged.
    common_test_profile();
    // The connection is matched against the registry's "test" entry, although the binding says
    // "common-test".
    write(profile / "google-connection.json", test_config().dump());
    EXPECT_EQ(check(common), "");
    write(profile / "google-connection.json", production_config().dump());
    EXPECT_EQ(check(common), kEnvironmentMismatch);
}

TEST_F(AssertProfile, LocalSynthetic) {
    const Vars synthetic{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_DATA", profile.string()}};
    EXPECT_EQ(check(synthetic), kSynthetic);
    struct Case {
        const char* content;
        bool passes;
    };
    // Whitespace around the marker text is ignored, but the rest must match exactly, including
    // case and underscores.
    const Case markers[] = {
        {"LOCAL_SYNTHETIC_ONLY", true},
        {"LOCAL_SYNTHETIC_ONLY\n", true},
        {" \tLOCAL_SYNTHETIC_ONLY\r\n", true},
        {"LOCAL_SYNTHETIC_ONLY_", false},
        {"local_synthetic_only", false},
        {"LOCAL SYNTHETIC ONLY", false},
        {"\n", false},
        {"", false},
    };
    for (const auto& m : markers) {
        SCOPED_TRACE(m.content);
        write(profile / ".synthetic-sandbox", m.content);
        EXPECT_EQ(check(synthetic), m.passes ? "" : kSynthetic);
    }

    // A sandbox whose ledger is a link into the working profile is judged by that profile.
    write(profile / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    const fs::path working = dir.path / "working";
    fs::create_directory(working);
    // The target must exist so that the link resolves to a real file in a folder without the
    // sandbox marker.
    write(working / "tixel.sqlite", "ledger");
    fs::create_symlink(working / "tixel.sqlite", profile / "tixel.sqlite");
    EXPECT_EQ(check(synthetic), kSynthetic);
}

}  // namespace
}  // namespace mealtix::environment_guard
