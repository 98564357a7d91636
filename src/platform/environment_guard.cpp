/*
 * Decides from environment variables which mode applies, then tests whether a ledger's folder and
 * its Google connection belong to it. assert_profile drives the work: it resolves the path, checks
 * the marker files for the mode and, outside the local synthetic mode, passes an existing
 * connection file to assert_target. That function compares the settings with the pinned registry
 * entry. Damaged profile JSON is read as null, which the later comparisons reject. The code keeps
 * no state, so each call reads the files again.
 */
#include "platform/environment_guard.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace mealtix::environment_guard {

namespace {

// Absolute, links and dot segments resolved as far as the path exists, no trailing
// separator, so that two spellings of one folder compare equal.
fs::path resolved(const fs::path& p) {
    fs::path out = fs::weakly_canonical(fs::absolute(p));
    // A path ending in a separator has an empty file name: "/data/shop/" becomes "/data/shop". The
    // second condition keeps a bare root as it is.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// Looks at the link itself, so a link whose target is gone still counts as present.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, unlike present: a link to a regular file passes, while a folder or a broken link
// does not.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// The file's JSON value; null when it cannot be read or parsed, so a damaged file
// fails the check that reads it instead of slipping past it.
Json read_json_or_null(const fs::path& p) {
    try {
        return json::parse(files::read(p));
    } catch (const std::exception&) {
        return Json();
    }
}

// The pointer refers into the object passed in, so that object must outlive it. A value that is
// not an object gives nullptr, just as a missing member does.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing value or a non-string on either side counts as unequal, so callers can pass the result
// of member directly.
bool text_equal(const Json* value, const Json& pinned) {
    return value && value->is_string() && pinned.is_string() &&
           value->get_ref<const std::string&>() == pinned.get_ref<const std::string&>();
}

// The registry's entry for one environment, with the members this guard relies on.
const Json& registry_entry(const Json& registry, std::string_view name) {
    const Json* environments = member(registry, "environments");
    const Json* entry = environments ? member(*environments, std::string(name).c_str()) : nullptr;
    // This flag is carried through every step below; once false it stays false, and the
    // short-circuits keep a null entry from being dereferenced. Callers index the returned entry
    // with the const operator[], which requires the key to exist, so a member they use must be
    // verified here.
    bool sound = entry && entry->is_object();
    for (const char* id : {"apiScriptId", "salesSheetId", "returnsSheetId"}) {
        const Json* value = sound ? member(*entry, id) : nullptr;
        // Empty ids are refused because an empty setting would otherwise match an empty pinned id.
        sound = sound && value && value->is_string() && !value->get_ref<const std::string&>().empty();
    }
    const Json* deployments = sound ? member(*entry, "allowedApiDeployments") : nullptr;
    // An empty list is accepted here; assert_target then refuses every deployment.
    sound = sound && deployments && deployments->is_array() &&
            std::all_of(deployments->begin(), deployments->end(),
                        [](const Json& d) { return d.is_string(); });
    if (!sound) {
        throw FileError("The resource registry has no valid '" + std::string(name) + "' entry");
    }
    return *entry;
}

void check_connection_file(const fs::path& folder, std::string_view expected,
                           const fs::path& root) {
    const fs::path connection = folder / "google-connection.json";
    // A folder without a connection file passes, and the registry is not read. A broken link
    // counts as present, reads as null and is refused by assert_target.
    if (present(connection)) assert_target(read_json_or_null(connection), expected, registry(root));
}

bool common_test_binding(const Json& content, const Json& test_entry) {
    // Exactly two members are allowed, so a marker with an extra member is refused even if both
    // expected values match.
    if (!content.is_object() || content.size() != 2) return false;
    const Json* environment = member(content, "environment");
    const Json* sheet = member(content, "salesSheetId");
    return environment && environment->is_string() &&
           environment->get_ref<const std::string&>() == "common-test" &&
           text_equal(sheet, test_entry["salesSheetId"]);
}

bool synthetic_sandbox(const fs::path& folder) {
    const fs::path marker = folder / synthetic_marker;
    if (!regular_file(marker)) return false;
    std::string content;
    try {
        content = files::read(marker);
    } catch (const std::exception&) {
        return false;
    }
    constexpr const char* space = " \t\r\n\f\v";
    auto first = content.find_first_not_of(space);
    if (first == std::string::npos) return false;
    auto last = content.find_last_not_of(space);
    // Whitespace around the text is ignored, but anything else makes it differ. For
    // "LOCAL_SYNTHETIC_ONLY" plus a newline, first is 0 and last is 19, so 20 characters are
    // compared.
    return content.compare(first, last - first + 1, synthetic_marker_text) == 0;
}

}  // namespace

// The order settles combinations: release acceptance wins over both test variables, and the common
// test wins when both of those are on.
Mode mode(const Env& env) {
    if (platform::env_flag(env, "MEALTIX_RELEASE_ACCEPTANCE")) return Mode::ReleaseAcceptance;
    bool test = platform::env_flag(env, "MEALTIX_TEST_MODE");
    bool common = platform::env_flag(env, "MEALTIX_COMMON_TEST");
    if (!test && !common) return Mode::Production;
    if (common) return Mode::CommonTest;
    return Mode::LocalSynthetic;
}

bool common_enabled(const Env& env) { return mode(env) != Mode::LocalSynthetic; }

// Looks at the variable itself rather than at mode. The name "common-test" is not one that
// assert_target accepts; it takes "test".
std::string expected_registry_environment(const Env& env) {
    return platform::env_flag(env, "MEALTIX_COMMON_TEST") ? "common-test" : "production";
}

Json registry(const fs::path& root) {
    const fs::path file = root / "resource-environments.json";
    Json value;
    try {
        value = json::parse(files::read(file));
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError("Cannot read the resource registry " + file.string() + ": " + e.what());
    }
    if (!value.is_object()) {
        throw FileError("The resource registry " + file.string() + " is not a JSON object");
    }
    return value;
}

fs::path assert_profile(const fs::path& db_path, const fs::path& root, const Env& env) {
    // Everything below uses the resolved path, so the markers examined lie beside the real ledger
    // and not beside a link to it.
    const fs::path path = resolved(db_path);
    const fs::path folder = path.parent_path();
    auto data = env("MEALTIX_DATA");
    // An empty MEALTIX_DATA names no folder (it would resolve to the working folder).
    auto is_data_folder = [&] { return data && !data->empty() && folder == resolved(*data); };

    switch (mode(env)) {
        case Mode::ReleaseAcceptance:
            // The marker alone is not enough: MEALTIX_DATA must also resolve to this same folder.
            if (!is_data_folder() || !regular_file(folder / release_acceptance_marker)) {
                throw RuleError("Release acceptance requires its own marked profile.");
            }
            check_connection_file(folder, "production", root);
            break;
        case Mode::Production:
            // Uses present rather than regular_file, so even a folder or a broken link with a
            // marker's name blocks production.
            if (present(folder / api_test_marker) || present(folder / common_test_marker)) {
                throw RuleError("A production package cannot open a TEST profile.");
            }
            check_connection_file(folder, "production", root);
            break;
        case Mode::CommonTest: {
            if (!is_data_folder() || !regular_file(folder / api_test_marker) ||
                !regular_file(folder / common_test_marker)) {
                throw RuleError("Нужен е изрично избран отделен общ TEST профил.");
            }
            // The registry is read once and serves both the marker comparison and the connection
            // check, so both see the same content. registry_entry returns a reference into it.
            const Json pinned = registry(root);
            if (!common_test_binding(read_json_or_null(folder / common_test_marker),
                                     registry_entry(pinned, "test"))) {
                throw RuleError("Несъответствие на TEST профила.");
            }
            const fs::path connection = folder / "google-connection.json";
            if (present(connection)) assert_target(read_json_or_null(connection), "test", pinned);
            break;
        }
        case Mode::LocalSynthetic:
            // This mode needs neither MEALTIX_DATA nor the registry, and it does not look at a
            // connection file; the marker's text decides.
            if (!synthetic_sandbox(folder)) {
                throw RuleError(
                    "ТЕСТ: нужен е отделен синтетичен профил. Работният профил не се отваря.");
            }
            break;
    }
    return path;
}

bool assert_target(const Json& config, std::string_view expected, const Json& registry) {
    if (expected != "test" && expected != "production") throw RuleError("Непозната среда.");
    const bool test = expected == "test";

    const Json* environment = member(config, "apiEnvironment");
    const Json* test_only = member(config, "testOnly");
    bool same_environment = environment && environment->is_string() &&
                            environment->get_ref<const std::string&>() == expected;
    // testOnly must be a real boolean in both environments: production needs an explicit false,
    // and a missing member fails.
    bool marked = test_only && test_only->is_boolean() && test_only->get<bool>() == test;
    if (!same_environment || !marked) {
        throw RuleError("Средата на връзката не съвпада с устройството.");
    }

    const Json& entry = registry_entry(registry, expected);
    // Each pair gives the member name in the connection settings, then its name in the registry
    // entry. The order decides which mismatch is reported first.
    const std::pair<const char*, const char*> pinned[] = {
        {"scriptId", "apiScriptId"}, {"sales", "salesSheetId"}, {"returns", "returnsSheetId"}};
    for (const auto& [name, registry_name] : pinned) {
        if (!text_equal(member(config, name), entry[registry_name])) {
            throw RuleError(std::string("Непроверен ресурс: ") + name);
        }
    }

    const Json* deployment = member(config, "apiDeploymentId");
    const Json& allowed = entry["allowedApiDeployments"];
    // Deployments are a list, so several can be allowed at once; the id must equal one of them in
    // full.
    if (!deployment || !deployment->is_string() ||
        std::find(allowed.begin(), allowed.end(), *deployment) == allowed.end()) {
        throw RuleError("Непроверен API адрес.");
    }
    return true;
}

void local_only_transport(const Json& config, const Json& registry) {
    // Settings that are not TEST ones throw here with their own message; valid ones reach the
    // throw below. Both paths end in an exception, as [[noreturn]] requires.
    assert_target(config, "test", registry);
    throw RuleError(
        "LOCAL TEST: реалните Google заявки са забранени; използвай синтетичен транспорт.");
}

}  // namespace mealtix::environment_guard
