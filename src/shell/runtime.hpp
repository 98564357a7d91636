#pragma once
// What the routes share: the process-wide values of the running till, a route's
// call, and the post-route steps' hooks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/workers.hpp"
#include "google/apps_script_login.hpp"
#include "google/snapshot_import.hpp"
#include "google/sync_cycle.hpp"
#include "google/sync_state.hpp"
#include "ledger/backups.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::shell {

// Process-wide values fixed at start and shared by start-up and the routes.
struct Runtime {
    std::filesystem::path root;  // the program's data files
    std::filesystem::path data;  // the profile folder
    std::string token;           // per-run access token, never stored
    platform::System system = platform::current_system();
    bool packaged = false;
    std::atomic<bool> initial_setup_pending{false};
    std::atomic<bool> installation_check_started{false};
    Json self_check_update;  // evidence of a just-installed update, or null
    std::atomic<std::uint16_t> port{0};
    std::function<void()> stop_server;  // tells the server loop to stop
    clock::Now now = clock::system_now;
    backups::MaintenanceLock maintenance;  // serialises deleting backup files
    // The owner sign-in's status; its login thread is one of the workers below.
    apps_script_login::Login sign_in{[](const std::string& url, Workers& workers) {
        platform::open_sign_in_page(url, workers);
    }};
    backups::RestoreChecks restore_checks;  // the owners' contributions, set at start-up
    platform::Env env;                      // the process environment, read once at start
    // Synchronisation: the sync lock, wake-ups, back-off and idle gate; the scheduler
    // that runs cycles on the workers (absent until start-up made it); what a snapshot
    // import hands to the queues it merges, the same for the worker and the exchange file.
    sync_state::SyncState sync;
    std::unique_ptr<sync_cycle::Scheduler> scheduler;
    snapshot_import::ImportHooks import_hooks;
    // The stop signal and every background thread of the till, joined at shutdown.
    // Declared after what the workers use, so it is stopped before those end.
    Workers workers;

    backups::Backups backups() { return backups::Backups(data, maintenance, workers, now, restore_checks); }

    std::filesystem::path database() const { return data / "tixel.sqlite"; }
    // The installed-application OAuth client description the sign-in reads.
    std::filesystem::path oauth_client_file() const;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port.load()); }
    // First-run setup still holds the routes back (Windows only).
    bool windows_setup_required() const;
};

// Steps that follow a successful route.
enum Step : unsigned {
    kBackup = 1u << 0,             // automatic backup, warning on failure
    kSalesWake = 1u << 1,          // ask for a sales sync when transfers wait
    kTouchRefresh = 1u << 2,       // mark activity and ask for a refresh, before the backup
    kTouchRefreshAfter = 1u << 3,  // the same after the backup, failures ignored
};

struct Services;

struct RouteCall {
    Runtime& runtime;
    const Services& services;
    Store& store;
    const Json& body;
};

using RouteHandler = std::function<Json(RouteCall&)>;

struct PostRoute {
    std::string path;
    RouteHandler handler;  // empty: owned by a feature this build does not have yet
    unsigned steps = 0;
    // Steps that depend on the request (the RPC methods); added to `steps`.
    std::function<unsigned(const Json& body, const Json& result)> steps_for;
};

// Hooks of the subsystems that the post-route steps call; an empty hook is skipped.
struct Services {
    // Takes the automatic backup; fails with the reason when it could not.
    std::function<void(Runtime&)> automatic_backup;
    // Records a failed automatic backup in the backup status.
    std::function<void(Runtime&, const std::string& error)> record_backup_error;
    // Takes a backup before a week closes; records its own failure.
    std::function<void(Runtime&)> best_effort_backup;
    std::function<void(Runtime&, Store&)> sales_wake;
    std::function<void(Runtime&)> touch_refresh;
};

}  // namespace mealtix::shell
