#include "ledger/backups.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "ledger/export_import.hpp"
#include "ledger/sale_columns.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mealtix::backups {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidArchive = "Невалиден архив";

// ---------------------------------------------------------------- names and moments

struct LocalMoment {
    std::string date;  // YYYYMMDD
    std::string time;  // HHMMSS
};

// The injected clock's local wall-clock time, as the parts of a backup name.
LocalMoment local_moment(clock::TimePoint t) {
    const std::string naive = clock::local_naive(t);  // YYYY-MM-DDTHH:MM:SS[.ffffff]
    return {naive.substr(0, 4) + naive.substr(5, 2) + naive.substr(8, 2),
            naive.substr(11, 2) + naive.substr(14, 2) + naive.substr(17, 2)};
}

int digits(const std::string& s, std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

struct Candidate {
    std::string name;
    std::string moment;  // YYYYMMDDHHMMSS, orders like the moment itself
    std::chrono::sys_days day;
    int month_index;  // year * 12 + month - 1
};

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name's moment, when it matches kPattern and names a real local date and time.
// (Matched by hand: the same rule, without a regular-expression engine per file.)
std::optional<Candidate> candidate(const std::string& name) {
    // auto-YYYYMMDD-HHMMSS-<36 of [0-9a-f-]>.sqlite
    constexpr std::size_t length = 5 + 8 + 1 + 6 + 1 + 36 + 7;
    if (name.size() != length || !name.starts_with("auto-") || !name.ends_with(".sqlite")) return std::nullopt;
    const std::string date = name.substr(5, 8), time = name.substr(14, 6);
    if (!all_digits(date) || name[13] != '-' || !all_digits(time) || name[20] != '-') return std::nullopt;
    for (char c : std::string_view(name).substr(21, 36))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
    const int y = digits(date, 0, 4), mo = digits(date, 4, 2), d = digits(date, 6, 2);
    const int h = digits(time, 0, 2), mi = digits(time, 2, 2), s = digits(time, 4, 2);
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                          std::chrono::day(unsigned(d))};
    if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return Candidate{name, date + time, std::chrono::sys_days(ymd), y * 12 + mo - 1};
}

// A UUID as uuid4() writes it: 8-4-4-4-12 lower-case hexadecimal digits.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                                                                    : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

// Whether name is what backup() writes before its rename: the name of a backup of that
// folder (automatic or manual), ".", a UUID and ".pending".
bool copy_in_progress(const std::string& name, bool automatic) {
    constexpr std::string_view suffix = ".pending";
    if (name.size() < 1 + 36 + suffix.size() || !name.ends_with(suffix)) return false;
    const std::size_t uuid_at = name.size() - suffix.size() - 36;
    if (name[uuid_at - 1] != '.' || !is_uuid(std::string_view(name).substr(uuid_at, 36))) return false;
    // A manual name is an automatic one without "auto-".
    const std::string final_name = (automatic ? "" : "auto-") + name.substr(0, uuid_at - 1);
    return candidate(final_name) && is_uuid(std::string_view(final_name).substr(21, 36));
}

// ---------------------------------------------------------------- files

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A database file and the side files SQLite may have left beside it.
void remove_database_files(const fs::path& p) {
    remove_quietly(p);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) remove_quietly(p.string() + suffix);
}

#ifndef _WIN32
// A copy made from a WAL ledger says "WAL" in its header, so every later opening would
// create -wal and -shm files beside it. A single-file copy is a rollback-journal
// database: bytes 18 and 19 of the header (write and read version) become 1.
void mark_rollback_journal(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot open " + p.string() + ": " + std::strerror(errno));
    unsigned char version[2] = {0, 0};
    const bool read = ::pread(fd, version, 2, 18) == 2;
    bool ok = read;
    if (read && version[0] == 2 && version[1] == 2) {
        const unsigned char legacy[2] = {1, 1};
        ok = ::pwrite(fd, legacy, 2, 18) == 2;
    }
    const int error = errno;
    ::close(fd);
    if (!ok) throw FileError("cannot update " + p.string() + ": " + std::strerror(error));
}
#else
void mark_rollback_journal(const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    char version[2] = {0, 0};
    if (!f.seekg(18) || !f.read(version, 2)) throw FileError("cannot read " + p.string());
    if (version[0] == 2 && version[1] == 2) {
        const char legacy[2] = {1, 1};
        if (!f.seekp(18) || !f.write(legacy, 2) || !f.flush()) throw FileError("cannot update " + p.string());
    }
}
#endif

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw FileError("cannot create " + p.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw FileError("cannot write " + p.string());
}

// ---------------------------------------------------------------- copying

[[noreturn]] void fail(sqlite3* db, int rc) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

// The online copy of source into a new database at target, in one step: a consistent
// snapshot that does not hold other connections back for long. The copy is written
// without journal and without syncs; its durability comes from the caller's fsync and
// rename, and a crash leaves only the in-progress name behind.
void copy_database(sql::Database& source, const fs::path& target) {
    sql::Database dest(target.string());
    dest.exec("PRAGMA journal_mode=OFF");
    dest.exec("PRAGMA synchronous=OFF");
    source.copy_into(dest);
}

std::string verify(const fs::path& p) {
    sql::Database::Options options;
    options.read_only = true;
    options.create = false;
    sql::Database copy(p.string(), options);
    // The check visits every page, some many times: keep them all in memory (the
    // limit is in KiB) and read them through a mapping rather than a copy each.
    copy.exec("PRAGMA cache_size=-1048576");
    copy.exec("PRAGMA mmap_size=268435456");
    return copy.integrity_check();
}

// ---------------------------------------------------------------- the SQL text dump

void append_quoted_text(std::string& out, std::string_view text) {
    out += '\'';
    for (std::size_t at = 0;;) {
        const std::size_t quote = text.find('\'', at);
        if (quote == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, quote + 1 - at));
        out += '\'';
        at = quote + 1;
    }
    out += '\'';
}

std::string hex_literal(std::string_view bytes) { return "X'" + crypto::hex(bytes) + "'"; }

std::string real_literal(double v) {
    if (std::isinf(v)) return v > 0 ? "1e999" : "-1e999";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string out = buf;
    // "1" would read back as an integer.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

void append_value(std::string& out, const sql::Statement& q, int i) {
    switch (q.type(i)) {
        case SQLITE_NULL:
            out += "NULL";
            break;
        case SQLITE_INTEGER:
            out += std::to_string(q.integer(i));
            break;
        case SQLITE_FLOAT:
            out += real_literal(q.real(i));
            break;
        case SQLITE_BLOB:
            out += hex_literal(q.blob(i));
            break;
        default: {
            const std::string text = q.text(i);
            // A text with a zero byte cannot travel inside SQL text.
            if (text.find('\0') != std::string::npos)
                out += "CAST(" + hex_literal(text) + " AS TEXT)";
            else
                append_quoted_text(out, text);
        }
    }
}

bool internal_name(std::string_view name) {
    if (name.size() < 7) return false;
    std::string head(name.substr(0, 7));
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "sqlite_";
}

// Emits the INSERT statements of every row of one table, in the table's own order.
void dump_rows(sql::Database& archive, const std::string& table,
               const std::function<void(const std::string&)>& emit) {
    // Generated columns are computed again by the new table and cannot be inserted.
    std::vector<std::string> columns;
    {
        auto q = archive.prepare("SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0 ORDER BY cid");
        q.bind(1, table);
        while (q.step()) columns.push_back(q.text(0));
    }
    if (columns.empty()) return;
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ",") + sql::quoted_identifier(c);
    const std::string head = "INSERT INTO " + sql::quoted_identifier(table) + "(" + list + ") VALUES(";
    auto rows = archive.prepare("SELECT " + list + " FROM " + sql::quoted_identifier(table));
    const int n = rows.columns();
    std::string statement;
    while (rows.step()) {
        statement.assign(head);
        for (int i = 0; i < n; ++i) {
            if (i) statement += ',';
            append_value(statement, rows, i);
        }
        statement += ");";
        emit(statement);
    }
}

// The archive's SQL text dump, one statement at a time: each table's schema and rows
// (ordered by name), the AUTOINCREMENT counters, then indexes, triggers and views in
// the order they were created. SQLite's own internal tables are left out.
void dump(sql::Database& archive, const std::function<void(const std::string&)>& emit) {
    std::vector<std::pair<std::string, std::string>> tables;
    bool sequence = false;
    {
        auto q = archive.prepare(
            "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL ORDER BY name");
        while (q.step()) {
            const std::string name = q.text(0);
            if (name == "sqlite_sequence") sequence = true;
            if (internal_name(name)) continue;
            tables.emplace_back(name, q.text(1));
        }
    }
    for (const auto& [name, sql] : tables) {
        emit(sql + ";");
        dump_rows(archive, name, emit);
    }
    if (sequence) {
        auto count = archive.prepare("SELECT count(*) FROM sqlite_sequence");
        // The counters exist only while their AUTOINCREMENT tables do, which are created above.
        if (count.step() && count.integer(0) > 0) {
            emit("DELETE FROM \"sqlite_sequence\";");
            dump_rows(archive, "sqlite_sequence", emit);
        }
    }
    auto q = archive.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') "
        "AND sql IS NOT NULL ORDER BY rowid");
    while (q.step()) {
        if (internal_name(q.text(0))) continue;
        emit(q.text(1) + ";");
    }
}

// Functions that an archive's schema (checks, defaults, views) may call while it is
// re-created: pure computations on values, nothing that reaches files or settings.
bool safe_function(const char* name) {
    static const std::set<std::string> safe = {
        "abs",     "avg",          "char",      "coalesce",     "count",     "date",       "datetime",
        "format",  "glob",         "group_concat", "hex",       "ifnull",    "iif",        "instr",
        "json",    "json_array",   "json_extract", "json_object", "json_type", "json_valid", "julianday",
        "length",  "like",         "lower",     "ltrim",        "max",       "min",        "nullif",
        "printf",  "quote",        "replace",   "round",        "rtrim",     "sign",       "strftime",
        "substr",  "substring",    "sum",       "time",         "total",     "trim",       "typeof",
        "unicode", "unixepoch",    "upper"};
    if (!name) return false;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return safe.count(lower) > 0;
}

bool main_or_none(const char* database) { return !database || std::strcmp(database, "main") == 0; }

// While the archive's dump runs on the live connection: schema and rows of the main
// database only. No ATTACH, no PRAGMA, no transaction control, no temporary or virtual
// objects, no function outside the safe set.
int dump_authorizer(void*, int action, const char*, const char* b, const char* database, const char*) {
    switch (action) {
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_READ:
        case SQLITE_REINDEX:  // a new index is filled from its table
            return main_or_none(database) ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            return safe_function(b) ? SQLITE_OK : SQLITE_DENY;  // the name comes fourth
        default:
            return SQLITE_DENY;
    }
}

bool blank(const char* text) {
    for (; text && *text; ++text)
        if (!std::strchr(" \t\r\n\f\v", *text)) return false;
    return true;
}

// Runs one statement of the dump once, outside the connection's statement cache: the
// dump's statements are many and each is used once. Text that holds more than one
// statement is refused, so nothing runs that is not one whole dump statement.
void execute_once(sqlite3* db, const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw DatabaseError("a zero byte in a dump statement", SQLITE_MISUSE);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size() + 1), &statement, &tail);
    struct Finalize {
        sqlite3_stmt*& s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{statement};
    if (rc != SQLITE_OK) fail(db, rc);
    if (!blank(tail)) throw DatabaseError("more than one SQL statement in one dump statement", SQLITE_MISUSE);
    if (!statement) return;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(db, rc);
}

struct Authorizer {
    sqlite3* db;
    explicit Authorizer(sqlite3* d) : db(d) { sqlite3_set_authorizer(db, dump_authorizer, nullptr); }
    ~Authorizer() { sqlite3_set_authorizer(db, nullptr, nullptr); }
    Authorizer(const Authorizer&) = delete;
    Authorizer& operator=(const Authorizer&) = delete;
};

// ---------------------------------------------------------------- restore checks

Json sale_row(const std::string& body) {
    const Json sale = json::parse_or_null(body);
    return sale.is_object() ? sale : Json(nullptr);
}

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void check_archived_sales(sql::Database& archive) {
    static const char* required[] = {"id",       "student", "days", "total", "status",
                                     "revision", "source",  "name", "grade", "letter"};
    try {
        auto q = archive.prepare("SELECT body FROM sales");
        while (q.step()) {
            const Json sale = q.type(0) == SQLITE_TEXT ? sale_row(q.text(0)) : Json(nullptr);
            if (!sale.is_object()) throw RuleError("Невалидна поръчка в архива");
            auto week = sale.find("week");
            const bool has_week = week != sale.end() && !week->is_null();
            if (has_week && !week->is_string()) throw RuleError("Невалидна поръчка в архива");
            if (has_week && !week->get<std::string>().empty()) {
                monday(week->get<std::string>());
            } else if (text_member(sale, "source") != "google-snapshot") {
                throw RuleError("Липсва седмица на локална продажба");
            }
            for (const char* key : required)
                if (!sale.contains(key)) throw RuleError("Невалидна поръчка в архива");
            if (!sale["days"].is_array() || sale["days"].size() != 5)
                throw RuleError("Невалидна поръчка в архива");
            // The day entries a sale is saved with: the views read them as such.
            try {
                sales::check_days(sale["days"]);
            } catch (const RuleError&) {
                throw RuleError("Невалидна поръчка в архива");
            }
            const Json& total = sale["total"];
            if (!total.is_number_unsigned() && !(total.is_number_integer() && total.get<std::int64_t>() >= 0))
                throw RuleError("Невалидна поръчка в архива");
        }
    } catch (const DatabaseError&) {
        throw RuleError("Невалидна поръчка в архива");
    }
}

// Every archived pupil must pass the roster import's rule, with an identifier of its own.
void check_archived_students(sql::Database& archive) {
    constexpr const char* kBadPupil = "Невалиден ученик";
    try {
        auto q = archive.prepare("SELECT id, name, grade, letter FROM students");
        while (q.step()) {
            if (q.type(0) != SQLITE_TEXT || q.text(0).empty()) throw RuleError(kBadPupil);
            Json row = Json::object();
            const char* names[] = {"id", "name", "grade", "letter"};
            for (int i = 0; i < 4; ++i) {
                switch (q.type(i)) {
                    case SQLITE_INTEGER: row[names[i]] = q.integer(i); break;
                    case SQLITE_FLOAT: row[names[i]] = q.real(i); break;
                    case SQLITE_TEXT: row[names[i]] = q.text(i); break;
                    case SQLITE_NULL: row[names[i]] = nullptr; break;
                    default: throw RuleError(kBadPupil);  // bytes are no pupil's data
                }
            }
            export_import::check_pupil(row);
        }
    } catch (const DatabaseError&) {
        throw RuleError(kBadPupil);
    } catch (const RuleError&) {
        // The roster's wording for an unreadable grade included.
        throw RuleError(kBadPupil);
    }
}

void check_archived_requests(sql::Database& archive) {
    try {
        auto q = archive.prepare("SELECT body FROM requests");
        while (q.step()) {
            const Json request = q.type(0) == SQLITE_TEXT ? json::parse_or_null(q.text(0)) : Json(nullptr);
            if (!request.is_object()) throw RuleError("Невалидно заявление");
            for (const char* key : {"id", "student", "items", "status"})
                if (!request.contains(key)) throw RuleError("Невалидно заявление");
        }
    } catch (const DatabaseError&) {
        throw RuleError("Невалидно заявление");
    }
}

// The till's own tables with the columns it reads and writes. A table of one of these
// names without one of them would make the till fail after the restore; tables the
// till does not know are taken as they are.
struct TillTable {
    const char* name;
    std::vector<std::string_view> columns;
};
const std::vector<TillTable>& till_tables() {
    static const std::vector<TillTable> tables = {
        {"settings", {"key", "value"}},
        {"students", {"id", "name", "grade", "letter"}},
        {"sales", {"id", "student", "week", "body", "revision"}},
        {"events", {"id", "at", "employee", "kind", "target", "before", "after"}},
        {"requests", {"id", "body"}},
        {"closed", {"week"}},
        {"imports", {"id"}},
        {"google_sale_operations", {"id", "local_id", "payload", "state", "error", "result"}},
        {"rpc_operations", {"id", "method", "payload", "result"}},
        {"ad_hoc", {"id"}},
        {"records_week_clock", {"id", "confirmed_at", "sofia_date"}},
        {"staff_notes", {"id", "revision", "body"}},
        {"reserve_transfers", {"id", "sale_id", "payload", "state", "error", "receipt"}},
        {"retired_monthly", {"id", "payload"}},
    };
    return tables;
}

std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The till creates no view and no trigger but its own row counters: anything else in
// the live ledger would run the archive's code on every write, or stand where the till
// writes its own rows. An own trigger must be the live ledger's to the letter.
void check_archived_schema(sql::Database& archive, sql::Database& live) {
    try {
        auto code = archive.prepare("SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')");
        auto own = live.prepare("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ? AND sql = ?");
        while (code.step()) {
            if (code.text(0) != "trigger" || code.type(2) != SQLITE_TEXT) throw RuleError(kInvalidArchive);
            own.reset();
            own.bind(1, code.text(1));
            own.bind(2, code.text(2));
            if (!own.step()) throw RuleError(kInvalidArchive);
        }
        for (const auto& table : till_tables()) {
            std::set<std::string> columns;
            auto q = archive.prepare("SELECT name FROM pragma_table_info(?)");
            q.bind(1, table.name);
            while (q.step()) columns.insert(ascii_lower(q.text(0)));
            if (columns.empty()) continue;  // created on first use
            for (const auto column : table.columns)
                if (!columns.count(std::string(column))) throw RuleError(kInvalidArchive);
        }
    } catch (const DatabaseError&) {
        throw RuleError(kInvalidArchive);
    }
}

// The archive's settings, decoded; a value that is not JSON refuses the archive.
Json archived_settings(sql::Database& archive) {
    try {
        SettingsRows rows = read_settings(archive);
        if (!rows.damaged.empty()) throw RuleError("Липсват настройки");
        return std::move(rows.values);
    } catch (const DatabaseError&) {
        throw RuleError("Липсват настройки");
    }
}

// An archived setting that differs from its default must pass the rules that a change
// to that value passes; the defaults are what every new ledger holds.
void check_archived_setting_values(const Json& settings) {
    const Json defaults = default_settings();
    Json changed = Json::object();
    for (const auto& [key, value] : settings.items())
        if (!defaults.contains(key) || defaults[key] != value) changed[key] = value;
    try {
        if (changed.contains("week")) {
            if (!changed["week"].is_string()) throw RuleError("Невалидна дата");
            monday(changed["week"].get<std::string>());
        }
        check_setting_values(changed, defaults["prices"]);
    } catch (const RuleError&) {
        throw RuleError("Липсват настройки");
    }
}

bool has_table(sql::Database& db, std::string_view name) {
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.step();
}

// The stored status over its defaults; missing or unreadable text gives the defaults.
Json status_defaults(const std::optional<std::string>& text) {
    Json status{{"lastBackup", nullptr}, {"error", ""}};
    if (!text) return status;
    try {
        const Json stored = json::parse(*text);
        if (stored.is_object())
            for (const auto& [key, value] : stored.items()) status[key] = value;
    } catch (const std::exception&) {
        // Unreadable: the defaults.
    }
    return status;
}

}  // namespace

// ---------------------------------------------------------------- retention

Retention retention(const std::vector<std::string>& names, clock::TimePoint now) {
    std::vector<Candidate> files;
    for (const auto& name : names)
        if (auto c = candidate(name)) files.push_back(std::move(*c));
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.moment, a.name) > std::tie(b.moment, b.name);
    });

    const LocalMoment today = local_moment(now);
    const int ty = digits(today.date, 0, 4), tm = digits(today.date, 4, 2), td = digits(today.date, 6, 2);
    const std::chrono::sys_days today_day{std::chrono::year_month_day{
        std::chrono::year(ty), std::chrono::month(unsigned(tm)), std::chrono::day(unsigned(td))}};
    const int this_month = ty * 12 + tm - 1;

    Retention out;
    std::set<std::chrono::sys_days> days_seen;
    std::set<int> months_seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Candidate& f = files[i];
        bool keep = i < 30;
        const auto age = (today_day - f.day).count();
        // Newest first: the first file of a day or month met is its newest.
        if (age >= 0 && age <= 29 && days_seen.insert(f.day).second) keep = true;
        const int distance = this_month - f.month_index;
        if (distance >= 0 && distance <= 11 && months_seen.insert(f.month_index).second) keep = true;
        (keep ? out.keep : out.remove).push_back(f.name);
    }
    return out;
}

// ---------------------------------------------------------------- Backups

Backups::Backups(fs::path profile, MaintenanceLock& lock, Workers& workers, clock::Now now,
                 const RestoreChecks& checks)
    : profile_(std::move(profile)), lock_(lock), workers_(workers), now_(std::move(now)), checks_(checks) {}

const RestoreChecks& Backups::no_checks() {
    static const RestoreChecks none;
    return none;
}

fs::path Backups::backup(const std::optional<fs::path>& target) {
    fs::create_directories(folder());
    fs::path final_path = target ? *target : fs::path();
    if (!target) {
        const LocalMoment m = local_moment(now_());
        final_path = folder() / (m.date + "-" + m.time + "-" + crypto::uuid4() + ".sqlite");
    }
    const fs::path pending = final_path.string() + "." + crypto::uuid4() + ".pending";

    struct Cleanup {
        const fs::path& p;
        ~Cleanup() { remove_database_files(p); }
    } cleanup{pending};

    {
        sql::Database::Options options;
        options.create = false;
        sql::Database source((profile_ / "tixel.sqlite").string(), options);
        // Checkpoints run only inside the write gate; a reader that happens to close
        // last must not run one on its own.
        sqlite3_db_config(source.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        copy_database(source, pending);
    }
    mark_rollback_journal(pending);
    if (verify(pending) != "ok") throw RuleError(kInvalidArchive);
    files::sync_path(pending);
    fs::rename(pending, final_path);
    fs::path parent = final_path.parent_path();
    files::sync_path(parent.empty() ? fs::path(".") : parent);

    record_backup_status(Json{{"lastBackup", mealtix::stamp(now_)}, {"error", ""}});
    return final_path;
}

fs::path Backups::automatic_backup() {
    const fs::path folder = automatic_folder();
    fs::create_directories(folder);
    const LocalMoment m = local_moment(now_());
    const fs::path path = backup(folder / ("auto-" + m.date + "-" + m.time + "-" + crypto::uuid4() + ".sqlite"));
    schedule(folder);
    return path;
}

void Backups::best_effort_backup() {
    try {
        backup();
    } catch (const std::exception& e) {
        record_backup_status(Json{{"error", std::string(e.what())}});
    }
}

Json Backups::backup_status() {
    std::optional<std::string> text;
    try {
        text = files::read(status_file());
    } catch (const std::exception&) {
    }
    return status_defaults(text);
}

void Backups::record_backup_status(const Json& values) {
    try {
        files::update_status(status_file(), [&](const std::optional<std::string>& current) {
            Json status = status_defaults(current);
            if (values.is_object())
                for (const auto& [key, value] : values.items()) status[key] = value;
            return json::ascii(status);
        });
    } catch (const std::exception&) {
        // The status is a hint for the page; its failure must not fail the backup.
    }
}

Json Backups::restore_blockers(Store& store) { return store_checks::labels(checks_.blockers, store); }

void Backups::restore(Store& store, std::string_view raw, bool same_till_recovery) {
    const fs::path file = profile_ / ("restore-" + crypto::uuid4() + ".sqlite");
    struct Cleanup {
        const fs::path& p;
        ~Cleanup() { remove_database_files(p); }
    } cleanup{file};
    write_file(file, raw);

    // Declared after the cleanup, so the archive is closed before its file goes.
    std::optional<sql::Database> opened;
    try {
        opened.emplace(file.string());
        // The archive is outside input: its schema may call no function with side effects.
        opened->exec("PRAGMA trusted_schema=OFF");
        if (opened->integrity_check() != "ok") throw RuleError("Повреден архив");
    } catch (const DatabaseError&) {
        throw RuleError("Повреден архив");
    }
    sql::Database& archive = *opened;

    for (const char* table : {"sales", "closed", "events", "imports", "requests", "settings", "students"})
        if (!has_table(archive, table)) throw RuleError("Не е архив на Tixel");

    check_archived_schema(archive, store.db);

    const Json settings = archived_settings(archive);
    for (const char* key : {"week", "device", "prices", "second", "employee"})
        if (!settings.contains(key)) throw RuleError("Липсват настройки");
    check_archived_setting_values(settings);

    const Json current = store.config();
    const Json device = current.contains("device") ? current["device"] : Json(nullptr);
    if (settings["device"] != device && !same_till_recovery)
        throw RuleError(
            "[FOREIGN_TILL] Архивът е от друго устройство. Ново устройство се настройва с празен профил, "
            "без чужд идентификатор и операции.");

    check_archived_students(archive);
    check_archived_sales(archive);
    check_archived_requests(archive);
    for (const auto& check : checks_.archive) check(archive, settings);

    backup();  // the safety copy of the current ledger

    if (store.db.in_transaction()) throw RuleError("Има незавършена операция. Опитай отново.");

    // The whole ledger is written again in one transaction: a page cache that holds it
    // keeps the transaction from spilling pages into the log before it commits.
    struct CacheSize {
        sql::Database& db;
        std::int64_t before = -2000;
        explicit CacheSize(sql::Database& d) : db(d) {
            auto q = db.prepare("PRAGMA cache_size");
            if (q.step()) before = q.integer(0);
            db.exec("PRAGMA cache_size=-262144");
        }
        ~CacheSize() {
            try {
                db.exec("PRAGMA cache_size=" + std::to_string(before));
            } catch (...) {
            }
        }
    } cache_size(store.db);

    store.db.begin_immediate();
    try {
        const Json blockers = restore_blockers(store);
        if (!blockers.empty()) {
            std::string joined;
            for (const auto& label : blockers) joined += (joined.empty() ? "" : ", ") + label.get<std::string>();
            throw RuleError("Възстановяването е отказано: " + joined +
                            ". Приключи операциите и синхронизацията преди възстановяване. Данните са запазени.");
        }

        for (const char* type : {"trigger", "view", "table"}) {
            std::vector<std::string> names;
            auto q = store.db.prepare("SELECT name FROM sqlite_master WHERE type = ?");
            q.bind(1, type);
            while (q.step()) names.push_back(q.text(0));
            const std::string drop = std::string("DROP ") + (std::strcmp(type, "trigger") == 0 ? "TRIGGER "
                                                             : std::strcmp(type, "view") == 0  ? "VIEW "
                                                                                               : "TABLE ");
            for (const auto& name : names)
                if (!internal_name(name)) store.db.exec(drop + sql::quoted_identifier(name));
        }

        {
            Authorizer guard(store.db.handle());
            std::string collected;
            dump(archive, [&](const std::string& statement) {
                // The dump has no BEGIN TRANSACTION / COMMIT lines: it runs inside this
                // transaction. Each statement runs once the collected text is complete.
                if (collected.empty() && sqlite3_complete(statement.c_str())) {
                    execute_once(store.db.handle(), statement);
                    return;
                }
                collected += statement;
                collected += '\n';
                if (sqlite3_complete(collected.c_str())) {
                    execute_once(store.db.handle(), collected);
                    collected.clear();
                }
            });
            if (collected.find_first_not_of(" \t\r\n\f\v") != std::string::npos) throw RuleError("Непълен архив");
        }
        // The archive's row counts are its own word; the till counts its rows itself.
        if (store.has_table("sales_row_blocks")) store.count_sale_rows();
        // So are the columns worked out from the sales' bodies.
        try {
            sale_columns::refill(store.db);
        } catch (const DatabaseError&) {
            throw RuleError(kInvalidArchive);
        }
        store.db.commit();
    } catch (...) {
        store.db.rollback();
        throw;
    }
}

int Backups::prune(const fs::path& folder, clock::TimePoint now) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        // Only plain files: a link that looks like a backup may point anywhere.
        const auto status = entry.symlink_status(ec);
        if (ec || !fs::is_regular_file(status)) continue;
        names.push_back(entry.path().filename().string());
    }
    const Retention r = retention(names, now);
    std::error_code first;
    for (const auto& name : r.remove) {
        std::error_code ec;
        fs::remove(folder / name, ec);  // a file already gone is no error
        if (ec && ec != std::errc::no_such_file_or_directory && !first) first = ec;
    }
    if (first) throw fs::filesystem_error("cannot remove an old automatic backup", folder, first);
    return static_cast<int>(r.keep.size());
}

int Backups::remove_abandoned_copies() {
    int removed = 0;
    for (const auto& [dir, automatic] : {std::pair{folder(), false}, std::pair{automatic_folder(), true}}) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code status;
            // Only plain files: a link with such a name may point anywhere.
            if (fs::is_regular_file(it->symlink_status(status)) && !status &&
                copy_in_progress(it->path().filename().string(), automatic))
                found.push_back(it->path());
        }
        for (const auto& path : found)
            if (fs::remove(path, ec)) ++removed;
    }
    return removed;
}

void Backups::schedule(const fs::path& folder) {
    if (!lock_.try_acquire()) return;
    bool started = false;
    try {
        started = workers_.start("backup-prune", [folder, now = now_, &lock = lock_](const StopSignal&) {
            try {
                prune(folder, now());
            } catch (...) {
                // Pruning is housekeeping; the next automatic backup tries again.
            }
            lock.release();
        });
    } catch (...) {
        lock_.release();
        throw;
    }
    if (!started) lock_.release();
}

}  // namespace mealtix::backups
