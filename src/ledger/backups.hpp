#pragma once
// Verified single-file copies of the ledger (manual and automatic), their retention,
// the backup status shown to the page, and restoring the ledger from an uploaded copy.
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/workers.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
namespace sql {
class Database;
}
}  // namespace mealtix

namespace mealtix::backups {

// MAINTENANCE_LOCK: serialises deleting backup files (pruning here, cleanup elsewhere).
// The scheduling thread takes it and the pruning thread releases it, hence a semaphore.
class MaintenanceLock {
public:
    bool try_acquire() { return s_.try_acquire(); }
    void release() { s_.release(); }

private:
    std::binary_semaphore s_{1};
};

// Names of automatic backups; the groups are the local date and time.
inline constexpr const char* kPattern = R"(^auto-(\d{8})-(\d{6})-[0-9a-f-]{36}\.sqlite$)";

// The retention rule over names alone: which automatic backups stay and which go.
// Names that do not match kPattern or carry no valid moment are in neither list.
struct Retention {
    std::vector<std::string> keep;    // newest first
    std::vector<std::string> remove;  // newest first
};
Retention retention(const std::vector<std::string>& names, clock::TimePoint now);

// What the owners of the other tables contribute to a restore, assembled at start-up:
// the blockers, checked on the current ledger in their fixed order, and the checks of
// an archive's own records (each throws the RuleError that refuses the archive).
struct RestoreChecks {
    store_checks::Checks blockers;
    std::vector<std::function<void(sql::Database& archive, const Json& settings)>> archive;
};

class Backups {
public:
    // The background prune runs as one of the workers. Without checks, a restore knows
    // only the ledger's own tables.
    Backups(std::filesystem::path profile, MaintenanceLock& lock, Workers& workers,
            clock::Now now = clock::system_now, const RestoreChecks& checks = no_checks());

    // A verified copy of the ledger at target, or under a new manual name in backups/.
    std::filesystem::path backup(const std::optional<std::filesystem::path>& target = std::nullopt);
    // A new copy in backups/automatic, then a prune of that folder in the background.
    std::filesystem::path automatic_backup();
    // backup(); a failure is only recorded in the status.
    void best_effort_backup();
    // {"lastBackup": stamp or null, "error": text}.
    Json backup_status();
    // Merges members into the status file; a file-system failure is ignored.
    void record_backup_status(const Json& values);
    // The labels of the blockers found on the current ledger, in the blockers' order.
    Json restore_blockers(Store& store);
    // Replaces the ledger behind store by the archive given as bytes.
    void restore(Store& store, std::string_view raw, bool same_till_recovery = false);
    // Applies the retention rule to the automatic backups in folder; the number kept.
    static int prune(const std::filesystem::path& folder, clock::TimePoint now);
    // Starts a background prune of folder unless a prune or cleanup holds the lock
    // (or the till is shutting down).
    void schedule(const std::filesystem::path& folder);
    // Deletes the copies in progress that a crash left behind in backups/ and
    // backups/automatic: plain files named as that folder's backups, then ".", a UUID
    // and ".pending"; nothing else. Only while this process holds the profile and no
    // backup runs (start-up). The number deleted; what cannot be deleted stays.
    int remove_abandoned_copies();

    const std::filesystem::path& profile() const { return profile_; }
    std::filesystem::path folder() const { return profile_ / "backups"; }
    std::filesystem::path automatic_folder() const { return folder() / "automatic"; }
    std::filesystem::path status_file() const { return profile_ / "backup-status.json"; }

    static const RestoreChecks& no_checks();

private:
    std::filesystem::path profile_;
    MaintenanceLock& lock_;
    Workers& workers_;
    clock::Now now_;
    const RestoreChecks& checks_;
};

}  // namespace mealtix::backups
