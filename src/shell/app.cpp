#include "shell/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/stop_signal.hpp"
#include "core/text.hpp"
#include "install/windows_updates.hpp"
#include "ledger/operational_safety.hpp"
#include "ledger/store.hpp"
#include "shell/environment_guard.hpp"
#include "shell/http_server.hpp"
#include "shell/platform_support.hpp"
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
void hand_over_to_running_instance(const Runtime& runtime, const platform::Env& env) {
    try {
        const std::string url = text::strip(files::read(runtime.data / "running-url.txt"));
        if (url.starts_with("http://127.0.0.1:") && !platform::env_flag(env, "MEALTIX_NO_BROWSER"))
            platform::open_browser(url);
    } catch (const std::exception&) {
        // Without a readable URL there is nothing to open.
    }
}

// SIGINT and SIGTERM stop the server like /api/exit, so running-url.txt is removed.
void stop_on_signals(http::Server& server) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    std::thread([set, &server]() mutable {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) server.stop();
    }).detach();
}

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int serve(Runtime& runtime, const platform::Env& env) {
    // 1-2: refuse a damaged or foreign profile before anything is created.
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
        if (!runtime.initial_setup_pending) seed_students(store, runtime.root);
    }
    // 11: the start-up backup; a till that cannot back up does not open for selling.
    // Copies that a killed backup left half-written go first; no backup runs yet.
    runtime.backups().remove_abandoned_copies();
    runtime.backups().automatic_backup();

    // The log's shared index lives as long as one connection is open: an idle keeper
    // spares every request's connection from rebuilding it from the whole log.
    const sql::Database keeper(runtime.database().string());

    // 14-15: the background workers share one stop signal.
    StopSignal stop;
    std::thread verifier = operational_safety::start_verification(runtime.data, runtime.root, stop, env);
    struct StopWorkers {
        StopSignal& stop;
        std::thread& verifier;
        ~StopWorkers() {
            stop.set();
            if (verifier.joinable()) verifier.join();
        }
    } stop_workers{stop, verifier};

    // 16-17
    Api api(runtime);
    http::Server server("127.0.0.1", server_port(env),
                        [&api](http::Request& request) { return api.handle(request); });
    runtime.port = server.port();
    runtime.stop_server = [&server] { server.stop(); };
    const fs::path url_file = runtime.data / "running-url.txt";
    files::write_status(url_file, runtime.base_url());
    stop_on_signals(server);

    // 19
    if (!platform::env_flag(env, "MEALTIX_NO_BROWSER")) platform::open_browser(runtime.base_url());

    // 20, then shutdown.
    server.serve();
    std::error_code ignored;
    fs::remove(url_file, ignored);
    return 0;
}

}  // namespace

fs::path resource_root(bool packaged) {
    return packaged ? executable_folder() / "resources" : fs::path(MEALTIX_SOURCE_DIR) / "resources";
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
