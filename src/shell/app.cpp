#include "shell/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "bridge/bridge.hpp"
#include "bridge/bridge_methods.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/workers.hpp"
#include "google/apps_script_api.hpp"
#include "google/api_release_target.hpp"
#include "google/apps_script_oauth.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "google/google_sale_changes.hpp"
#include "google/sale_followups.hpp"
#include "google/snapshot_import.hpp"
#include "google/sync_cycle.hpp"
#include "google/google_methods.hpp"
#include "google/reserve_transfers.hpp"
#include "google/transfer_exclusions.hpp"
#include "install/windows_updates.hpp"
#include "ledger/ledger_methods.hpp"
#include "ledger/operational_safety.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "platform/http_server.hpp"
#include "platform/platform_support.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_methods.hpp"
#include "refunds/refund_processing.hpp"
#include "refunds/return_archive.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_recovery.hpp"
#include "refunds/recovery_operations.hpp"
#include "refunds/return_decision_queue.hpp"
#include "shell/restore_checks.hpp"

namespace mealtix::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultPort = 17862;


fs::path executable_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

std::uint16_t server_port(const platform::Env& env) {
    const auto text = env("MEALTIX_PORT");
    if (!text) return kDefaultPort;
    unsigned value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || ec != std::errc() || ptr != end || value > 65535)
        throw std::invalid_argument("MEALTIX_PORT must be a port number from 0 to 65535");
    return static_cast<std::uint16_t>(value);
}

// Another instance serves the profile: show the user its page instead.
void hand_over_to_running_instance(Runtime& runtime, const platform::Env& env) {
    try {
        const std::string url = text::strip(files::read(runtime.data / "running-url.txt"));
        if (url.starts_with("http://127.0.0.1:") && !platform::env_flag(env, "MEALTIX_NO_BROWSER"))
            platform::open_browser(url, runtime.workers);
    } catch (const std::exception&) {
        // Without a readable URL there is nothing to open.
    }
}

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void note_stop_request(int) { stop_requested = 1; }

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// SIGINT and SIGTERM stop the server like /api/exit, so running-url.txt is removed.
// Every other thread blocks them; this worker alone takes them and looks for one
// between waits on the stop signal.
void stop_on_signals(Workers& workers, http::Server& server) {
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    workers.start("stop-on-signal", [&server](const StopSignal& stop) {
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        while (!stop.wait_for(std::chrono::milliseconds(100)))
            if (stop_requested) {
                server.stop();
                return;
            }
    });
}

// The sync cycle of this build: the snapshot read between the phases; the queues fill
// their steps as they are built.
std::unique_ptr<sync_cycle::Scheduler> sync_scheduler(Runtime& runtime,
                                                      std::shared_ptr<const apps_script_api::Connection> google) {
    runtime.import_hooks.reconcile_sale_changes = google_sale_changes::reconcile;
    runtime.import_hooks.refund_queue = {
        refund_queue::refunds, refund_queue::save,
        [](Store&, Json& refund, const std::string& message, const Json& record) {
            payment_receipts::conflict(refund, message, record);
        },
        [](Store&, Json& refund, const Json& record) { return payment_receipts::reconcile(refund, record); }};
    sync_cycle::Steps steps = sync_cycle::standard_steps();
    steps.fill(sync_cycle::Queue::SaleFollowups, sync_cycle::Action::Advance, sale_followups::advance);
    steps.fill(sync_cycle::Queue::SaleChanges, sync_cycle::Action::Drain,
               [google](Store& store) { google_sale_changes::drain(store, google); });
    steps.fill(sync_cycle::Queue::ReturnArchive, sync_cycle::Action::Drain,
               [google](Store& store) { return_archive::drain(store, google); });
    steps.read_snapshot = [google, &runtime](Store& store) {
        const Json reply = apps_script_api::remote(store, "list", Json::object(), *google);
        snapshot_import::import_snapshot(store, reply, runtime.env, runtime.import_hooks);
    };
    // The refunds' drain delivers the return decisions first.
    steps.fill(sync_cycle::Queue::Refunds, sync_cycle::Action::Drain, [google](Store& store) {
        refund_processing::drain(store, refund_processing::gateway_submit(store, google));
    });
    const auto multi_till = [google](Store& s, const Json& job) {
        return apps_script_api::remote(s, "multiTill", Json{{"job", job}}, *google);
    };
    steps.fill(sync_cycle::Queue::TransferRetirements, sync_cycle::Action::Drain,
               [multi_till](Store& store) { recovery_operations::drain(store, multi_till); });
    steps.fill(sync_cycle::Queue::RefundAttemptRetirements, sync_cycle::Action::Drain,
               [multi_till](Store& store) { refund_recovery::drain(store, multi_till); });
    steps.fill(sync_cycle::Queue::ReserveTransfers, sync_cycle::Action::Drain, [google](Store& store) {
        reserve::drain(store, [&google](Store& s, const Json& args) {
            return apps_script_api::remote(s, "submit", args, *google);
        });
    });
    sync_cycle::Scheduler::Config config{
        runtime.database(), std::move(steps),
        [](Store& store) { return json::is_true(connection_file::credentials(store), "enabled"); },
        pending_checks()};
    return std::make_unique<sync_cycle::Scheduler>(runtime.sync, runtime.workers, std::move(config));
}

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int serve(Runtime& runtime, const platform::Env& env) {
    // 1-2: refuse a damaged or foreign profile before anything is created; a loopback
    // stand-in for Google belongs to disposable synthetic profiles only.
    apps_script_api::check_synthetic_gateway(env);
    platform::validate_existing_profile(runtime.data, runtime.packaged);
    environment_guard::assert_profile(runtime.database(), runtime.root, env);

    // 3: a local synthetic test run never reaches the real gateway.
    if (platform::env_flag(env, "MEALTIX_TEST_MODE") && !environment_guard::common_enabled(env))
        ::setenv("MEALTIX_LOCAL_ONLY", "1", 1);

    // 4-5
    platform::create_profile_folder(runtime.data);
    std::optional<platform::InstanceLock> lock;
    try {
        lock.emplace(platform::acquire_instance_lock(runtime.data));
    } catch (const InstanceAlreadyRunning&) {
        hand_over_to_running_instance(runtime, env);
        return 0;
    }

    // 7-12: prepare the ledger once, then close it; requests open their own.
    {
        Store store(runtime.database(), runtime.now);
        prepare_ledger(store, runtime.root, !runtime.initial_setup_pending);
    }
    // 11: the start-up backup; a till that cannot back up does not open for selling.
    // Copies that a killed backup left half-written go first; no backup runs yet.
    runtime.backups().remove_abandoned_copies();
    runtime.backups().automatic_backup();

    // The log's shared index lives as long as one connection is open: an idle keeper
    // spares every request's connection from rebuilding it from the whole log.
    // SQLite opens the log only on a first read, so the keeper reads once.
    sql::Database keeper(runtime.database().string());
    keeper.exec("SELECT count(*) FROM sqlite_master");

    // 14-15: the background workers, with the runtime's one stop signal.
    operational_safety::start_verification(runtime.workers, runtime.data, runtime.root, env);

    // 16-17
    // The gateway's road: the owner's token from the vault, the pinned working target.
    auto google = std::make_shared<apps_script_api::Connection>();
    google->root = runtime.root;
    google->env = env;
    google->road.token_provider = [](const Json& config) { return apps_script_oauth::access_token(config); };
    google->road.release_check = api_release_target::validate;
    google->road.stop = &runtime.workers.signal();
    runtime.scheduler = sync_scheduler(runtime, google);
    Api api(runtime, rpc_catalogue(google));
    http::Server server("127.0.0.1", server_port(env),
                        [&api](http::Request& request) { return api.handle(request); });
    // Workers may use the server (signals, /api/exit): they end before it does.
    struct StopWorkers {
        Workers& workers;
        ~StopWorkers() { workers.stop(); }
    } stop_workers{runtime.workers};
    runtime.port = server.port();
    runtime.stop_server = [&server] { server.stop(); };
    const fs::path url_file = runtime.data / "running-url.txt";
    files::write_status(url_file, runtime.base_url());
    stop_on_signals(runtime.workers, server);

    // The poller's first look comes at once; it ends with the workers.
    runtime.scheduler->start_polling();

    // 19
    if (!platform::env_flag(env, "MEALTIX_NO_BROWSER")) platform::open_browser(runtime.base_url(), runtime.workers);

    // 20, then shutdown.
    server.serve();
    std::error_code ignored;
    fs::remove(url_file, ignored);
    return 0;
}

}  // namespace

fs::path resource_root(bool packaged) {
    return packaged ? executable_folder() / "resources" : fs::path(MEALTIX_RESOURCE_DIR);
}

void report_startup_error(const fs::path& folder, const std::exception& error, const clock::Now& now) {
    try {
        fs::create_directories(folder);
        files::append(folder / "startup-error.log", clock::local_naive(now()) + " " + error_kind(error) +
                                                        ": " + error.what() + "\n");
    } catch (...) {
        // The log is a courtesy; failing to write it must not hide the real failure.
    }
    if (platform::current_system() == platform::System::Windows)
        platform::show_error_box("Mealtix", "Приложението не успя да стартира. Данните не се изтриват.\nОтчет за грешката: " +
                                                (folder / "startup-error.log").string());
}

std::shared_ptr<const rpc::Catalogue> rpc_catalogue(std::shared_ptr<const apps_script_api::Connection> google) {
    return std::make_shared<const rpc::Catalogue>(std::vector<std::vector<rpc::Method>>{
        ledger_methods::rows(), google_methods::rows(google), refund_methods::rows(google), bridge_methods::rows()});
}

void prepare_ledger(Store& store, const fs::path& root, bool seed) {
    if (seed) seed_students(store, root);
    Bridge::initialize(store);
    google_cache::initialize(store);
    transfer_exclusions::initialize(store);
    recovery_operations::initialize(store);
    refund_recovery::initialize(store);
    return_archive::initialize(store);
    return_decision_queue::initialize(store);
}

bool seed_students(Store& store, const fs::path& root) {
    {
        auto q = store.db.prepare("SELECT 1 FROM students LIMIT 1");
        if (q.step()) return false;
    }
    const Json roster = json::parse(files::without_bom(files::read(root / "students-reference.json")));
    if (!roster.is_array()) throw std::invalid_argument("students-reference.json must hold a list");
    store.atomic_write([&] {
        for (const Json& row : roster) {
            if (!row.is_object() || !row.value("name", Json()).is_string() ||
                !row.value("grade", Json()).is_number_integer() || !row.value("letter", Json()).is_string())
                throw std::invalid_argument("students-reference.json holds a malformed pupil");
            store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)",
                         crypto::hex(crypto::random_bytes(16)), row["name"].get<std::string>(),
                         row["grade"].get<std::int64_t>(), row["letter"].get<std::string>());
        }
    });
    return true;
}

int main_entry(int argc, char** argv) {
    // Pupils' names and money: nothing the till writes is readable by other users.
    platform::owner_only_new_files();
    const platform::Env env = platform::process_env();
    Runtime runtime;
    runtime.env = env;
    runtime.packaged = MEALTIX_PACKAGED_BUILD;
    runtime.restore_checks = restore_checks();

    // The profile folder is fixed before anything else; failing here leaves no trace.
    try {
        runtime.data = platform::data_directory();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    if (argc == 3 && std::string_view(argv[1]) == "--verify-update-backup") {
        try {
            windows_updates::verify_backup(argv[2]);
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    if (argc != 1) {
        std::cerr << "usage: mealtix [--verify-update-backup <folder>]\n";
        return 2;
    }

    block_stop_signals();
    try {
        runtime.root = resource_root(runtime.packaged);
        runtime.token = crypto::base64url(crypto::random_bytes(32));
        return serve(runtime, env);
    } catch (const std::exception& e) {
        report_startup_error(runtime.data, e);
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace mealtix::shell
