#include "install/windows_updates.hpp"

#include <algorithm>
#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace mealtix::windows_updates {

namespace {

[[noreturn]] void backup_differs() { throw RuleError("Защитното копие не съвпада."); }
[[noreturn]] void database_invalid() { throw RuleError("Невалидна база в защитното копие."); }

// Hash list keys are UTF-8 text.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// True when target names something below base (never base itself), compared by
// components so that "profile-old" is not taken for "profile".
bool strictly_inside(const fs::path& base, const fs::path& target) {
    auto b = base.begin(), t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of base
        if (t == target.end() || *b != *t) return false;
    }
    for (; t != target.end(); ++t) {
        if (!t->empty()) return true;
    }
    return false;
}

Json hash_list(const fs::path& folder) {
    try {
        Json hashes = json::parse(files::without_bom(files::read(folder / "PROFILE-HASHES.json")));
        if (hashes.is_object()) return hashes;
    } catch (const std::exception&) {
    }
    backup_differs();
}

void verify_files(const Json& hashes, const fs::path& base) {
    for (const auto& [name, digest] : hashes.items()) {
        if (!digest.is_string() || name.empty() || name.find('\0') != std::string::npos) {
            backup_differs();
        }
        const fs::path relative = utf8_path(name);
        if (relative.has_root_path()) backup_differs();
        const fs::path target = resolved(base / relative);
        std::error_code ec;
        if (!strictly_inside(base, target) || !fs::is_regular_file(fs::status(target, ec))) {
            backup_differs();
        }
        std::string actual;
        try {
            actual = crypto::sha256_file_hex(target.string());
        } catch (const std::exception&) {
            backup_differs();
        }
        if (actual != digest.get_ref<const std::string&>()) backup_differs();
    }
}

void integrity_check(const std::string& uri) {
    try {
        sql::Database db(uri, sql::Database::Options{.read_only = true, .create = false, .uri = true});
        if (db.integrity_check() != "ok") database_invalid();
    } catch (const DatabaseError&) {
        database_invalid();
    }
}

// A private folder under the system's temporary folder, removed with its content.
class ScratchFolder {
public:
    ScratchFolder()
        : path_(fs::temp_directory_path() /
                ("mealtix-backup-check-" + crypto::hex(crypto::random_bytes(12)))) {
        fs::create_directory(path_);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void verify_database(const fs::path& base) {
    const fs::path ledger = base / "tixel.sqlite";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ledger, ec))) database_invalid();
    const fs::path real = resolved(ledger);
    // An empty file would read as a fresh, empty database: no ledger at all.
    if (!strictly_inside(base, real) || !fs::is_regular_file(fs::status(real, ec)) ||
        fs::file_size(real, ec) == 0 || ec) {
        database_invalid();
    }

    fs::path wal = real;
    wal += "-wal";
    const auto wal_status = fs::symlink_status(wal, ec);
    if (!fs::exists(wal_status) || (fs::is_regular_file(wal_status) && fs::file_size(wal, ec) == 0)) {
        // No log: the database file is the whole ledger and nothing may appear beside it.
        integrity_check(sql::file_uri(real) + "?mode=ro&immutable=1");
        return;
    }
    if (!fs::is_regular_file(fs::status(wal, ec))) database_invalid();
    // Committed pages still in the log belong to the ledger. Even read-only, SQLite
    // creates the -shm index beside the log, so read a private copy instead.
    ScratchFolder scratch;
    const fs::path copy = scratch.path() / "tixel.sqlite";
    fs::copy_file(real, copy);
    fs::copy_file(wal, scratch.path() / "tixel.sqlite-wal");
    integrity_check(sql::file_uri(copy) + "?mode=ro");
}

}  // namespace

std::string dotted(const std::array<int, 4>& version) {
    std::string out;
    for (int part : version) {
        if (!out.empty()) out += '.';
        out += std::to_string(part);
    }
    return out;
}

void verify_backup(const fs::path& folder) {
    const Json hashes = hash_list(folder);
    const fs::path base = resolved(folder / "profile");
    verify_files(hashes, base);
    verify_database(base);
}

}  // namespace mealtix::windows_updates
