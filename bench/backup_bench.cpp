// A sale with the automatic backup that follows it on a ledger of a whole school year,
// beside the floor of the same copy made by the sqlite3 shell: an online copy with
// .backup, an integrity check of the copy and one fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/sqlite.hpp"
#include "ledger/backups.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "year_ledger.hpp"

// Times two loops over one ledger that is built on first use and shared by both. One books a sale
// on a fresh connection, then asks for the backup with a lock and workers that outlive the loop.
// The other has a child process copy the database, waits for it, then checks and syncs the copy.
extern char** environ;

namespace mealtix::bench {
namespace {

// Built once, as start-up does.
const std::shared_ptr<const rpc::Catalogue>& catalogue() {
    static const auto methods = shell::rpc_catalogue();
    return methods;
}

namespace fs = std::filesystem;

const YearLedger& backup_ledger() {
    static const YearLedger year = year_ledger(fs::temp_directory_path() / "mealtix-bench-backup");
    return year;
}

// Opened on the first call and held until the process exits, so a connection closed inside a loop
// is not the last one, whose closing would make SQLite checkpoint a WAL log.
void keep_open() { static Store keeper(backup_ledger().database); }

Json form(int pupil) {
    const YearLedger& year = backup_ledger();
    Json days = Json::array();
    // Snacks fall on d = 0, 2 and 4, so a form comes to 5 × 3.6 + 3 × 2.0 = 24.0.
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"special", ""}, {"lunch", true}, {"snack", d % 2 == 0}});
    return Json{{"saleId", crypto::uuid4()},
                {"weekStart", year.active_week},
                {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                {"name", year.pupil_names[pupil]},
                {"classLetter", year.pupil_classes[pupil]},
                {"days", days},
                {"operatorName", "Каса"}};
}

void BM_SaleWithAutomaticBackup(benchmark::State& state) {
    keep_open();
    // Static, so a repeated run goes on to the next pupil; form() does not check the index against
    // the lists.
    static int pupil = backup_ledger().pupils / 2;
    backups::MaintenanceLock lock;
    Workers workers;
    for (auto _ : state) {
        Store store(backup_ledger().database);
        Bridge bridge(store, catalogue());
        if (bridge.call("saveSale", Json::array({form(pupil++)})).value("ok", false) != true)
            state.SkipWithError("sale not booked");
        backups::Backups(backup_ledger().folder, lock, workers).automatic_backup();
    }
    while (!lock.try_acquire()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_ShellBackupFloor(benchmark::State& state) {
    keep_open();
    const fs::path copy = backup_ledger().folder / "floor-copy.sqlite";
    const std::string source = backup_ledger().database.string();
    for (auto _ : state) {
        fs::remove(copy);
        std::string command = ".backup '" + copy.string() + "'";
        char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(source.c_str()), command.data(), nullptr};
        pid_t pid = 0;
        // The error comes back as the return value; with no child started, the loop must end
        // before waitpid.
        if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("sqlite3 shell missing");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        {
            sql::Database check(copy.string());
            if (check.integrity_check() != "ok") state.SkipWithError("copy damaged");
        }
        // fsync works on the file, so a read-only descriptor also flushes what the shell wrote.
        const int fd = ::open(copy.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
}

// Registered before and after the sale, so drift in the machine's speed shows between the two
// floors.
BENCHMARK(BM_ShellBackupFloor)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SaleWithAutomaticBackup)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShellBackupFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
