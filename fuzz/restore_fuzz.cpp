// Restoring the ledger from an uploaded archive, through the public entry point, on a
// temporary profile. The archive is a small real archive of this till, either with
// fuzz-chosen rows and schema objects written into it, or with its bytes patched.
// Whatever the outcome, no restore file is left behind; a refusal leaves the live
// ledger exactly as it was.
#include <sqlite3.h>

#include <fstream>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/workers.hpp"
#include "ledger/backups.hpp"
#include "shell/restore_checks.hpp"
#include "support.hpp"

using namespace mealtix;
namespace fs = std::filesystem;

namespace {

const char* const kSale =
    R"({"id": "arch-1", "student": "s2", "name": "Петър", "grade": 2, "letter": "Б", "week": "2026-12-14", )"
    R"("days": [{"lunch": "Обяд", "snack": true}, {"lunch": "", "snack": false}, {"lunch": "", "snack": false}, )"
    R"({"lunch": "", "snack": false}, {"lunch": "", "snack": false}], "prices": null, "total": 560, )"
    R"("status": "active", "revision": 1, "source": "google-csv"})";

struct World {
    fuzz::Profile profile{[](Store& s) {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('s1', 'Ива', 1, 'А')");
    }};
    backups::MaintenanceLock lock;
    Workers workers;
    // The owners' blockers and archive checks, as the till assembles them.
    const backups::RestoreChecks checks = shell::restore_checks();
    backups::Backups backups{profile.dir(), lock, workers, clock::system_now, checks};
    std::string archive;  // a valid archive of this till, in rollback-journal form with small pages

    World() {
        const fs::path dir = profile.dir() / "template";
        {
            Store a(dir / "tixel.sqlite");
            a.db.run("UPDATE settings SET value = ? WHERE key = 'device'",
                     json::storage(profile.store().config()["device"]));
            a.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('s2', 'Петър', 2, 'Б')");
            a.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES ('arch-1', 's2', '2026-12-14', ?, 1)",
                     std::string(kSale));
            a.db.exec("PRAGMA journal_mode=DELETE");
            a.db.exec("PRAGMA page_size=512");
            a.db.exec("VACUUM");
        }
        archive = files::read(dir / "tixel.sqlite");
        fs::remove_all(dir);
    }
};

World& world() {
    static World w;
    return w;
}

// Runs one statement of fuzz-chosen SQL text with fuzz-chosen values bound; failures are
// part of the game while building the archive.
void put(sqlite3* db, const std::string& sql, const std::vector<std::string>& values) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && st) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::string& v = values[i];
            // A value that reads as a whole number is bound as one, so typed columns get both kinds.
            char* end = nullptr;
            const long long n = std::strtoll(v.c_str(), &end, 10);
            if (!v.empty() && end && *end == '\0')
                sqlite3_bind_int64(st, int(i) + 1, n);
            else
                sqlite3_bind_text(st, int(i) + 1, v.data(), int(v.size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
}

std::vector<std::string> split(std::string_view s, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(by, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Lines of "<op><fields separated by tabs>" applied to the archive's database.
std::string with_rows(const std::string& archive, std::string_view script, const fs::path& work) {
    std::ofstream(work, std::ios::binary) << archive;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(work.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);
        for (const std::string& line : split(script, '\n')) {
            if (line.empty()) continue;
            const auto f = split(std::string_view(line).substr(1), '\t');
            switch (line[0]) {
                case 's': put(db, "INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)", f); break;
                case 'p': put(db, "INSERT OR REPLACE INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", f); break;
                case 'v': put(db, "INSERT OR REPLACE INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, ?)", f); break;
                case 'r': put(db, "INSERT OR REPLACE INTO requests(id, body) VALUES (?, ?)", f); break;
                case 'e': put(db, "INSERT OR REPLACE INTO events VALUES (?, ?, ?, ?, ?, ?, ?)", f); break;
                case 'w': put(db, "INSERT OR REPLACE INTO closed(week) VALUES (?)", f); break;
                // Schema objects (tables, triggers, views, indexes) and their removal.
                case 'c':
                    if (line.starts_with("cCREATE ") || line.starts_with("cDROP ") || line.starts_with("cALTER "))
                        put(db, line.substr(1), {});
                    break;
                case 'd': put(db, "DELETE FROM \"" + f[0] + "\"", {}); break;
                default: break;
            }
        }
        sqlite3_close(db);
    } else {
        sqlite3_close(db);
    }
    std::string out = files::read(work);
    fs::remove(work);
    return out;
}

// Patches of [3 bytes offset][1 byte length][bytes] written over the archive's bytes.
std::string patched(std::string archive, std::string_view patches) {
    while (patches.size() >= 4) {
        const auto b = [&](int i) { return std::size_t(static_cast<unsigned char>(patches[i])); };
        const std::size_t offset = (b(0) << 16 | b(1) << 8 | b(2)) % (archive.size() + 1);
        const std::size_t length = std::min<std::size_t>(b(3), patches.size() - 4);
        const std::string_view bytes = patches.substr(4, length);
        if (offset + bytes.size() > archive.size()) archive.resize(offset + bytes.size());
        archive.replace(offset, bytes.size(), bytes);
        patches.remove_prefix(4 + length);
    }
    return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto& w = world();
    const bool same_till = data[0] & 1;
    const std::string_view rest = fuzz::bytes_of(data + 1, size - 1);
    const std::string raw = (data[0] & 2) ? patched(w.archive, rest)
                                          : with_rows(w.archive, rest, w.profile.dir() / "work.sqlite");

    bool refused = false;
    try {
        w.backups.restore(w.profile.store(), raw, same_till);
    } catch (const RuleError&) {
        refused = true;
    }
    for (const auto& e : fs::directory_iterator(w.profile.dir()))
        if (e.path().filename().string().starts_with("restore-")) fuzz::broken("a restore file was left behind");
    if (refused) {
        if (fuzz::contents(w.profile.store().db) != w.profile.first_contents())
            fuzz::broken("a refused archive changed the ledger");
        return 0;
    }
    // Taken: the till must still read its ledger; then back to the first state.
    (void)w.profile.store().config();
    (void)w.profile.store().students();
    (void)w.profile.store().sales();
    w.profile.reset();
    fs::remove_all(w.profile.dir() / "backups");
    return 0;
}
