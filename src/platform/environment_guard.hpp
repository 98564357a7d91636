#pragma once
// Keeps production, the shared TEST copy and local synthetic runs apart. The mode
// comes from the environment; marker files in the profile folder say which mode a
// profile belongs to; a Google connection must point exactly at the resources pinned
// for the mode in resource-environments.json. Nothing here changes modes or files:
// every mismatch is a RuleError, and the caller stops.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix::environment_guard {

namespace fs = std::filesystem;
using platform::Env;

enum class Mode { ReleaseAcceptance, Production, CommonTest, LocalSynthetic };

// First match: MEALTIX_RELEASE_ACCEPTANCE=1; neither MEALTIX_TEST_MODE nor
// MEALTIX_COMMON_TEST is 1; MEALTIX_COMMON_TEST=1; else local synthetic.
// Only the value "1" switches a variable on.
Mode mode(const Env& env);

// resource-environments.json in root, read at each call. FileError when it cannot be
// read or is not a JSON object.
Json registry(const fs::path& root);

// Checks the profile of the ledger at db_path for the current mode and returns the
// resolved ledger path. The profile folder is the resolved path's parent, so a ledger
// linked in from another folder is judged by that folder's markers.
fs::path assert_profile(const fs::path& db_path, const fs::path& root, const Env& env);

// Checks connection settings (google-connection.json) against the registry's entry
// for expected ("test" or "production"). True, or a RuleError naming the first
// mismatch.
bool assert_target(const Json& config, std::string_view expected, const Json& registry);

// The transport of the local synthetic mode: the settings must still be TEST ones,
// and then every real gateway call is refused.
[[noreturn]] void local_only_transport(const Json& config, const Json& registry);

// True unless the mode is local synthetic: the shared Google back end is in use.
bool common_enabled(const Env& env);

// "common-test" when MEALTIX_COMMON_TEST is 1, else "production".
std::string expected_registry_environment(const Env& env);

// Names of the profile's marker files.
inline constexpr const char* release_acceptance_marker = ".release-acceptance";
inline constexpr const char* api_test_marker = "API-TEST-PROFILE";
inline constexpr const char* common_test_marker = "COMMON-TEST-PROFILE";
inline constexpr const char* synthetic_marker = ".synthetic-sandbox";
inline constexpr const char* synthetic_marker_text = "LOCAL_SYNTHETIC_ONLY";

}  // namespace mealtix::environment_guard
