#pragma once
// Proof that the backups can be restored, without touching the live ledger: the newest
// backup is restored into a disposable sandbox and its tables are compared with the
// source's. A background worker does this weekly (daily after a failure); staff can run
// a drill on demand. Also the local evidence shown before a period is closed.
// Nothing here calls Google, sends a queued operation or copies credentials.
#include <filesystem>
#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/workers.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::operational_safety {

// Names in the profile folder.
inline constexpr const char* status_file = "restore-verification.json";
inline constexpr const char* sandbox_folder = "restore-sandbox";
inline constexpr const char* drill_prefix = "restore-drill-";
// Thread names are limited to 15 bytes: the prefix of "synthetic-restore-verification".
inline constexpr const char* worker_thread_name = "synthetic-resto";

inline constexpr double verified_interval = 604800;  // 7 days after a success
inline constexpr double failed_interval = 86400;     // 1 day after a failure

// Table name -> {rows, sha256} for every table not named sqlite_*, in name order.
// Two databases hold the same data exactly when their fingerprints are equal.
Json fingerprint(sql::Database& db);

// A connection that can only read the file (a file: URI with mode=ro). A WAL-mode
// database in use by others is read with its WAL, as they see it.
sql::Database open_read_only(const std::filesystem::path& path);

// Restores the backup at path into a temporary folder of the sandbox, compares the
// fingerprints and gives the verification result; RuleError with the reason otherwise.
Json verify_backup(const std::filesystem::path& path, const std::filesystem::path& sandbox,
                   const clock::Now& now);

// Points between the steps of a verification, so that a test can interfere with one.
enum class Stage {
    Copied,    // restored.sqlite was written and is closed
    Reopening, // the copy passed and was closed; it is about to be reopened read-only
    Cleaned,   // the temporary folder is gone; the source is about to be fingerprinted again
};
using Probe = std::function<void(Stage, const std::filesystem::path& copy)>;
Json verify_backup(const std::filesystem::path& path, const std::filesystem::path& sandbox,
                   const clock::Now& now, const Probe& probe);

// `restore-sandbox` in the profile, with its marker written afresh.
std::filesystem::path prepare_sandbox(const std::filesystem::path& profile);

// The newest `.sqlite` file anywhere below `backups` of the profile, by modification time.
std::optional<std::filesystem::path> newest_backup(const std::filesystem::path& profile);

// now in seconds since the epoch; the root is the program's data folder (the resource
// registry for assert_profile). A refused profile fails without writing a status.
Json verify_latest_if_due(const std::filesystem::path& profile, const std::filesystem::path& root,
                          const platform::Env& env, std::optional<double> now = std::nullopt);

// Starts the verification worker (named worker_thread_name) among the workers: a
// verification at once, then one check every hour; it ends within half a second of
// the workers' stop signal once no verification is running.
void start_verification(Workers& workers, const std::filesystem::path& profile, const std::filesystem::path& root,
                        platform::Env env = platform::process_env());

// POST /api/restore-drill: verifies the newest backup; the outcome is not recorded.
Json restore_drill(Store& store, const std::filesystem::path& root, const platform::Env& env);

// RPC getClosingEvidence; backup_status is the backups module's status object.
Json local_evidence(Store& store, const Json& backup_status);

}  // namespace mealtix::operational_safety
