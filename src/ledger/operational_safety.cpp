/*
 * Restores a backup into a throwaway folder and compares the contents of its tables with the
 * source by hash. The scheduled path runs from start_verification through verify_latest_if_due,
 * which picks the newest backup and keeps the outcome in a status file; that file also decides
 * when the next attempt is due. restore_drill uses the same verification but hands the result or
 * the exception straight to its caller. verify_backup insists on a marker file in the sandbox, so
 * prepare_sandbox has to run before it. local_evidence stands apart and only gathers facts from
 * the cache and the connection file.
 */
#include "ledger/operational_safety.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>


#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"

namespace mealtix::operational_safety {

namespace fs = std::filesystem;

namespace {

// Tables that every ledger has; a file without them is some other database.
constexpr const char* kLedgerTables[] = {"sales", "closed", "events", "imports", "requests", "settings", "students"};

// The path and the system's reason go into the text because verify_latest_if_due records nothing
// but what() in the status.
[[noreturn]] void file_failure(const std::string& what, const fs::path& path, const std::error_code& ec) {
    throw FileError(what + " " + path.string() + ": " + ec.message());
}

// canonical removes dot segments and symbolic links, and fails when the path does not exist.
// within relies on this, as it compares paths without looking at the disk.
fs::path resolve_existing(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    if (ec) file_failure("cannot resolve", p, ec);
    return out;
}

// True when child is folder itself or lies below it (both resolved).
bool within(const fs::path& child, const fs::path& folder) {
    // Whole components are compared, not characters: /a/box2 is not within /a/box, because "box2"
    // differs from "box".
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (f->empty()) continue;  // a trailing separator
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

bool damaged(const DatabaseError& e) {
    // SQLite keeps the primary code in the low byte of an extended one: SQLITE_CORRUPT_INDEX is
    // 779, and 779 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = e.code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A backup is a single file; opening it read-only in WAL mode leaves an empty -wal and a
// -shm beside it. Those are removed again when this connection made them, so the backups
// folder is as it was.
class Source {
public:
    explicit Source(const fs::path& path)
        : wal_(fs::path(path.string() + "-wal")),
          shm_(fs::path(path.string() + "-shm")),
          had_companions_(present(wal_) || present(shm_)),
          db_(new sql::Database(open_read_only(path))) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        // The connection must be closed first, since it may still be using both files. The calls
        // below take an error_code so that a failed cleanup does not throw from a destructor.
        db_.reset();
        if (had_companions_) return;
        std::error_code ec;
        // A WAL with content is somebody's data, never ours to remove.
        if (fs::exists(wal_, ec) && fs::file_size(wal_, ec) != 0) return;
        fs::remove(wal_, ec);
        fs::remove(shm_, ec);
    }
    sql::Database& db() { return *db_; }

private:
    static bool present(const fs::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link with a companion's name also
        // counts as present and is left alone.
        return fs::exists(fs::symlink_status(p, ec));
    }
    fs::path wal_;
    fs::path shm_;
    // Declared before db_, and so initialised before it: the companions have to be looked for
    // before opening the database can create them.
    bool had_companions_;
    std::unique_ptr<sql::Database> db_;
};

class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& sandbox) : path_(sandbox / (drill_prefix + crypto::uuid4())) {
        std::error_code ec;
        if (!fs::create_directory(path_, ec)) {
            // create_directory gives false without an error when the folder already exists. That
            // is turned into a failure, because a folder adopted here would later be deleted with
            // everything in it.
            if (!ec) ec = std::make_error_code(std::errc::file_exists);
            file_failure("cannot create", path_, ec);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Covers the exits by exception, where the original error matters more than a failed cleanup.
    // After a remove() that threw, removed_ is still false and the deletion is tried once more.
    ~TemporaryFolder() {
        if (removed_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    void remove() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) file_failure("cannot remove", path_, ec);
        removed_ = true;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool removed_ = false;
};

double wall_seconds() {
    return std::chrono::duration<double>(clock::system_now().time_since_epoch()).count();
}

// Freezes one instant as a clock, so that checkedAt and attemptedAt of a scheduled run come from
// the same time.
clock::Now clock_at(double seconds) {
    const auto t = clock::TimePoint(
        std::chrono::duration_cast<clock::TimePoint::duration>(std::chrono::duration<double>(seconds)));
    return [t] { return t; };
}

// The previous status, or an empty object when there is none to go by.
Json read_status(const fs::path& profile) {
    try {
        // A missing file, broken JSON and a value that is not an object all end as an empty
        // object, which verify_latest_if_due takes as no earlier attempt.
        Json status = json::parse_or_null(files::read(profile / status_file));
        if (status.is_object()) return status;
    } catch (const FileError&) {
    }
    return Json::object();
}

void write_status(const fs::path& profile, const Json& status) {
    files::write_status(profile / status_file, json::storage(status));
}

}  // namespace

Json fingerprint(sql::Database& db) {
    std::vector<std::string> tables;
    {
        auto q = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        while (q.step()) {
            std::string name = q.text(0);
            // Names starting with sqlite_ are reserved for SQLite's own tables, such as
            // sqlite_sequence, and are no part of the ledger's data.
            if (!name.starts_with("sqlite_")) tables.push_back(std::move(name));
        }
    }
    std::sort(tables.begin(), tables.end());

    Json out = Json::object();
    for (const auto& table : tables) {
        // Names come from the file's own schema; an identifier cannot be a bound parameter.
        auto q = db.prepare("SELECT * FROM " + sql::quoted_identifier(table));
        std::vector<std::string> rows;
        const int n = q.columns();
        while (q.step()) {
            Json row = Json::array();
            for (int i = 0; i < n; ++i) {
                // The type is asked for each value, as SQLite columns can mix types. Blobs are
                // wrapped in an object so that they differ from text: the bytes 00 ff become
                // {"bytes": "00ff"}, while the text 00ff stays a plain string.
                switch (q.type(i)) {
                    case SQLITE_INTEGER: row.push_back(q.integer(i)); break;
                    case SQLITE_FLOAT: row.push_back(q.real(i)); break;
                    case SQLITE_TEXT: row.push_back(q.text(i)); break;
                    case SQLITE_BLOB: row.push_back(Json{{"bytes", crypto::hex(q.blob(i))}}); break;
                    default: row.push_back(nullptr); break;
                }
            }
            try {
                rows.push_back(json::storage(row));
            } catch (const std::invalid_argument& e) {
                // Text that is not UTF-8 (or an infinite real) cannot be read as the ledger's data.
                throw DatabaseError("cannot read a row of " + table + ": " + e.what(), SQLITE_MISMATCH);
            }
        }
        // SELECT without ORDER BY promises no order, so the serialised rows are sorted before
        // hashing. Duplicate rows are kept, and both the count and the hash reflect them.
        std::sort(rows.begin(), rows.end());
        std::string joined;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // JSON escapes line breaks inside strings, so a newline can only be the border between
            // two rows.
            if (i) joined += '\n';
            joined += rows[i];
        }
        out[table] = Json{{"rows", rows.size()}, {"sha256", crypto::sha256_hex(joined)}};
    }
    return out;
}

sql::Database open_read_only(const fs::path& path) {
    sql::Database::Options options;
    options.read_only = true;
    options.create = false;
    // SQLite understands ?mode=ro only when URI names are switched on. With create off, a missing
    // file is an error instead of a new empty database.
    options.uri = true;
    return sql::Database(sql::file_uri(path) + "?mode=ro", options);
}

Json verify_backup(const fs::path& path, const fs::path& sandbox, const clock::Now& now) {
    // An empty Probe tests as false, so the stages pass without a call.
    return verify_backup(path, sandbox, now, Probe{});
}

// The fingerprint taken from the source at the start is the yardstick for the later steps: the
// fresh copy, the reopened copy and finally the source again. A mismatch throws, so the result is
// built only after all comparisons have passed.
Json verify_backup(const fs::path& path, const fs::path& sandbox, const clock::Now& now, const Probe& probe) {
    const fs::path source_path = resolve_existing(path);
    const fs::path box = resolve_existing(sandbox);
    std::error_code ec;
    // Checked before anything is created, so a folder without the marker is left untouched.
    if (!fs::is_regular_file(box / environment_guard::synthetic_marker, ec)) {
        throw RuleError("Нужно е изрично отделена тестова папка.");
    }
    if (within(source_path, box)) {
        throw RuleError("Източникът не трябва да е вътре в папката за възстановяване.");
    }
    auto at = [&](Stage stage, const fs::path& copy) {
        if (probe) probe(stage, copy);
    };

    // optional lets the source be opened inside the try and still live until the last comparison.
    std::optional<Source> source;
    try {
        source.emplace(source_path);
        // Damage can show up as a report other than "ok" or as an exception; both become the same
        // RuleError. Other database errors, such as a locked file, pass through unchanged.
        if (source->db().integrity_check() != "ok") throw RuleError("Невалиден архив.");
    } catch (const DatabaseError& e) {
        if (damaged(e)) throw RuleError("Невалиден архив.");
        throw;
    }

    const Json before = fingerprint(source->db());
    // SQLite opens an empty file as a valid database without tables, so such a file passes the
    // integrity check and is stopped here.
    for (const char* table : kLedgerTables) {
        if (!before.contains(table)) throw RuleError("Не е архив на Tixel.");
    }

    TemporaryFolder folder(box);
    const fs::path restored = folder.path() / "restored.sqlite";
    // Copying through the connection includes rows that are still in the source's WAL, which a
    // plain copy of the main file would miss.
    source->db().backup_to(restored.string());
    at(Stage::Copied, restored);
    {
        sql::Database copy(restored.string());
        std::string check;
        try {
            check = copy.integrity_check();
        } catch (const DatabaseError& e) {
            // When the check throws because of damage, check stays empty and the comparison below
            // refuses the copy.
            if (!damaged(e)) throw;
        }
        if (check != "ok") throw RuleError("Възстановеното копие е невалидно.");
        if (fingerprint(copy) != before) throw RuleError("Възстановените данни не съвпадат.");
    }
    at(Stage::Reopening, restored);
    {
        auto copy = open_read_only(restored);
        if (fingerprint(copy) != before) throw RuleError("Данните не съвпадат след повторно отваряне.");
    }
    // Called here instead of leaving it to the destructor, so that a folder that cannot be deleted
    // fails the verification.
    folder.remove();
    at(Stage::Cleaned, restored);
    if (fingerprint(source->db()) != before) throw RuleError("Източникът е променен по време на проверката.");

    Json result;
    result["ok"] = true;
    result["checkedAt"] = clock::utc_stamp(now());
    result["tables"] = before;
    result["reopened"] = true;
    result["sourceUnchanged"] = true;
    result["operationsSent"] = 0;
    result["oauthIncluded"] = false;
    return result;
}

fs::path prepare_sandbox(const fs::path& profile) {
    const fs::path box = profile / sandbox_folder;
    std::error_code ec;
    fs::create_directories(box, ec);
    if (ec) file_failure("cannot create", box, ec);
    const fs::path marker = box / environment_guard::synthetic_marker;
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << environment_guard::synthetic_marker_text;
    // Buffered text may reach the disk only on close, so the stream is tested after closing to
    // catch a failed write.
    out.close();
    if (!out) throw FileError("cannot write " + marker.string());
    return box;
}

std::optional<fs::path> newest_backup(const fs::path& profile) {
    const fs::path backups = profile / "backups";
    std::error_code ec;
    // A profile without a backups folder simply has no backup; only a folder that cannot be listed
    // is an error.
    if (!fs::is_directory(backups, ec)) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    fs::recursive_directory_iterator it(backups, fs::directory_options::skip_permission_denied, ec);
    if (ec) file_failure("cannot list", backups, ec);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) file_failure("cannot list", backups, ec);
        const fs::path& p = it->path();
        if (!p.filename().string().ends_with(".sqlite") || !it->is_regular_file(ec)) continue;
        const auto time = it->last_write_time(ec);
        if (ec) continue;  // removed meanwhile (retention)
        // With equal times the greater path wins, so the choice does not depend on the order in
        // which the directory is listed.
        if (!best || time > best_time || (time == best_time && p > *best)) {
            best = p;
            best_time = time;
        }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at again here.
    if (ec) file_failure("cannot list", backups, ec);
    return best;
}

Json verify_latest_if_due(const fs::path& profile, const fs::path& root, const platform::Env& env,
                          std::optional<double> now) {
    const double t = now ? *now : wall_seconds();
    // Stays outside the try below: there its RuleError would be caught and recorded in the very
    // profile that was refused.
    environment_guard::assert_profile(profile / "tixel.sqlite", root, env);

    Json previous = read_status(profile);
    if (!previous.empty()) {
        const bool ok = previous.contains("ok") && previous["ok"] == true;
        const double interval = ok ? verified_interval : failed_interval;
        const auto attempted = previous.find("attemptedAt");
        // A missing or non-numeric time counts as 0, the epoch, which makes the attempt long
        // overdue.
        const double last = attempted != previous.end() && attempted->is_number() ? attempted->get<double>() : 0;
        const double elapsed = t - last;
        // After a success, 604799 seconds are still too early and 604800 are due. A negative value
        // means the clock was set back; the check then runs instead of waiting for the old time to
        // return.
        if (elapsed >= 0 && elapsed < interval) {
            // The flag goes only into the returned object; the file keeps the real attempt and its
            // time.
            previous["skippedNotDue"] = true;
            return previous;
        }
    }

    Json status;
    auto failed = [&](const std::string& message) {
        status = Json::object();
        status["ok"] = false;
        status["attemptedAt"] = t;
        status["error"] = message;
        status["operationsSent"] = 0;
    };
    try {
        const auto file = newest_backup(profile);
        if (!file) throw RuleError("Няма архив за пробно възстановяване.");
        status = verify_backup(*file, prepare_sandbox(profile), clock_at(t));
        status["attemptedAt"] = t;
    } catch (const RuleError& e) {
        failed(e.what());
    } catch (const DatabaseError& e) {
        failed(e.what());
    } catch (const FileError& e) {
        failed(e.what());
    } catch (const fs::filesystem_error& e) {
        failed(e.what());
    }
    // Failures are written too, since their attemptedAt starts the one-day wait. An exception of a
    // type not caught above skips this line and leaves the old status in place.
    write_status(profile, status);
    return status;
}

void start_verification(Workers& workers, const fs::path& profile, const fs::path& root, platform::Env env) {
    // The paths and the environment are captured by value because the worker goes on after this
    // function has returned.
    workers.start(worker_thread_name, [profile, root, env = std::move(env)](const StopSignal& stop) {
        if (stop.is_set()) return;
        do {
            try {
                // Hourly calls are cheap: until the interval in the status file has passed, this
                // returns without opening a backup.
                verify_latest_if_due(profile, root, env);
            } catch (...) {
                // One failed run changes nothing; the next hour tries again.
            }
        } while (!stop.wait_for(std::chrono::seconds(3600)));
    });
}

Json restore_drill(Store& store, const fs::path& root, const platform::Env& env) {
    // Comes before prepare_sandbox, so a refused profile gets no sandbox folder.
    environment_guard::assert_profile(store.path, root, env);
    const fs::path profile = fs::absolute(store.path).parent_path();
    const auto file = newest_backup(profile);
    if (!file) throw RuleError("Няма съществуващо резервно копие за проба.");
    return verify_backup(*file, prepare_sandbox(profile), store.now);
}

Json local_evidence(Store& store, const Json& backup_status) {
    std::string last_success;
    Json form = nullptr;
    if (store.has_table("google_cache")) {
        try {
            auto q = store.db.prepare("SELECT body FROM google_cache WHERE key = ?");
            q.bind(1, "snapshot");
            if (q.step()) {
                const Json snapshot = json::parse_or_null(q.text(0));
                if (snapshot.is_object()) {
                    if (auto it = snapshot.find("lastSuccess"); it != snapshot.end() && it->is_string())
                        last_success = it->get<std::string>();
                    if (auto it = snapshot.find("formDelivery"); it != snapshot.end()) form = *it;
                }
            }
        } catch (const DatabaseError&) {
            // An unreadable cache is no evidence.
        }
    }

    bool enabled = false;
    try {
        const Json connection =
            json::parse_or_null(files::read(fs::absolute(store.path).parent_path() / "google-connection.json"));
        if (connection.is_object()) {
            const auto it = connection.find("enabled");
            // Only the JSON value true counts; the text "true" and the number 1 leave the
            // connection reported as off.
            enabled = it != connection.end() && it->is_boolean() && it->get<bool>();
        }
    } catch (const FileError&) {
    }

    Json out;
    out["checkedAt"] = clock::utc_stamp(store.now());
    out["lastSuccess"] = last_success;
    out["connectionEnabled"] = enabled;
    out["form"] = form;
    out["backup"] = backup_status;
    return out;
}

}  // namespace mealtix::operational_safety
