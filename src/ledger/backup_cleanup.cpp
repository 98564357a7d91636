/*
 * Decides whether backup cleanup may be offered, by matching the mode flags in the environment
 * against marker files in the ledger's folder.
 */
#include "ledger/backup_cleanup.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "ledger/store.hpp"

namespace mealtix::backup_cleanup {

namespace fs = std::filesystem;

namespace {


// A plain file, never a link that could point elsewhere.
bool regular_not_link(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(status);
}

// The link itself is examined, not its target, so a dangling link still counts as present.
bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

bool available(Store& store, const platform::Env& env) {
    std::error_code ec;
    // Made absolute first, because a bare file name has an empty parent path.
    const fs::path folder = fs::weakly_canonical(fs::absolute(store.path).parent_path(), ec);
    if (ec) return false;
    // Tested before the test flags, so this rule decides when both are set.
    if (platform::env_flag(env, "MEALTIX_RELEASE_ACCEPTANCE")) {
        const auto data = env("MEALTIX_DATA");
        if (!data || data->empty()) return false;
        // Resolved like folder, so two spellings of one directory compare equal.
        const fs::path expected = fs::weakly_canonical(fs::absolute(*data), ec);
        return !ec && expected == folder && regular_not_link(folder / ".release-acceptance");
    }
    if (platform::env_flag(env, "MEALTIX_TEST_MODE") || platform::env_flag(env, "MEALTIX_COMMON_TEST")) {
        const fs::path marker = folder / ".synthetic-sandbox";
        if (!regular_not_link(marker)) return false;
        try {
            return text::strip(files::read(marker)) == "LOCAL_SYNTHETIC_ONLY";
        } catch (const std::exception&) {
            return false;
        }
    }
    // With no mode flag set, one marker of any file type is enough to refuse.
    return !exists_any(folder / ".synthetic-sandbox") && !exists_any(folder / "API-TEST-PROFILE") &&
           !exists_any(folder / "COMMON-TEST-PROFILE");
}

}  // namespace mealtix::backup_cleanup
