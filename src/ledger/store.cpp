#include "ledger/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/sale_columns.hpp"

namespace mealtix {

std::string uid() { return crypto::uuid4(); }

std::string stamp(const clock::Now& now) { return clock::stamp(now); }

std::chrono::year_month_day date(std::string_view text) { return clock::date(text); }

std::string monday(std::string_view text) { return clock::monday(text); }

Json default_settings() {
    // Prices are whole cents, so 360 means 3.60. These kinds are also the fallback set that
    // settings() compares with when the ledger has no readable prices row.
    Json prices = Json::object();
    prices["Обяд"] = 360;
    prices["Пържола"] = 450;
    prices["Кюфте"] = 450;
    prices["Кебапче"] = 450;
    prices["Закуска"] = 200;
    Json d = Json::object();
    d["employee"] = "";
    d["week"] = "";
    d["second"] = false;
    d["autoGoogleSales"] = false;
    d["prices"] = prices;
    d["device"] = nullptr;  // a new UUID for each new ledger
    d["tillName"] = "";
    return d;
}

namespace {

// Statements run in this order, so a table must stand before its indexes and triggers. Each must
// contain IF NOT EXISTS followed by the object's name and a space, because object_name() cuts the
// name out of the text.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS students (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "grade INTEGER NOT NULL, letter TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sales (id TEXT PRIMARY KEY, student TEXT NOT NULL, "
    "week TEXT NOT NULL, body TEXT NOT NULL, revision INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS events (id TEXT PRIMARY KEY, at TEXT NOT NULL, "
    "employee TEXT NOT NULL, kind TEXT NOT NULL, target TEXT NOT NULL, before TEXT, after TEXT)",
    "CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, body TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS closed (week TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS imports (id TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS google_sale_operations (id TEXT PRIMARY KEY, "
    "local_id TEXT NOT NULL, payload TEXT NOT NULL, state TEXT NOT NULL, "
    "error TEXT NOT NULL, result TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS sales_student_week ON sales(student, week)",
    "CREATE INDEX IF NOT EXISTS sales_week ON sales(week)",
    "CREATE INDEX IF NOT EXISTS events_target_kind ON events(target, kind)",
    "CREATE INDEX IF NOT EXISTS events_at ON events(at)",
    // A sale's row number is its rank in row order. SQLite keeps no rank, and counting the
    // rows before a sale reads the years before it; so each block of row ids keeps its
    // number of rows, and a rank is the sum of the blocks before it plus a count inside
    // its own block. The sale writers delete and insert (never INSERT OR REPLACE, whose
    // deletions fire no trigger). These two triggers are the only ones the till has; a
    // restore accepts no other.
    "CREATE TABLE IF NOT EXISTS sales_row_blocks (block INTEGER PRIMARY KEY, rows INTEGER NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS sales_row_blocks_insert AFTER INSERT ON sales BEGIN "
    "INSERT INTO sales_row_blocks(block, rows) VALUES (new.rowid / 128, 1) "
    "ON CONFLICT(block) DO UPDATE SET rows = rows + 1; END",
    "CREATE TRIGGER IF NOT EXISTS sales_row_blocks_delete AFTER DELETE ON sales BEGIN "
    "UPDATE sales_row_blocks SET rows = rows - 1 WHERE block = old.rowid / 128; END",
    "CREATE INDEX IF NOT EXISTS google_sale_operations_local ON google_sale_operations(local_id)",
    // The change events alone, so a view finds the histories of its sales among the few
    // sales ever changed rather than among every event of the years.
    "CREATE INDEX IF NOT EXISTS events_changes ON events(target) WHERE kind IN ('update', 'cancel', 'monthly-cancel')",
    // The sync overview reads the open changes among the years of closed ones.
    "CREATE INDEX IF NOT EXISTS google_sale_operations_state ON google_sale_operations(state)",
};
// create_schema() compares this with the number of names found in the database, so one statement
// must create exactly one object, under a name no other statement uses.
constexpr int kSchemaObjects = sizeof(kSchema) / sizeof(kSchema[0]);

bool is_integer(const Json& v) { return v.is_number_integer(); }

// The name of the object a schema statement creates: the word after IF NOT EXISTS.
std::string_view object_name(std::string_view statement) {
    // For "CREATE INDEX IF NOT EXISTS sales_week ON sales(week)" the prefix up to the name is
    // dropped and the rest is cut at the next space, which leaves "sales_week". The result is a
    // view into the statement, valid as long as that text lives.
    constexpr std::string_view marker = "IF NOT EXISTS ";
    statement.remove_prefix(statement.find(marker) + marker.size());
    return statement.substr(0, statement.find(' '));
}

// A stored setting value decoded, or nothing when it is not JSON text.
std::optional<Json> setting_value(const sql::Statement& q, int column) {
    if (q.type(column) == SQLITE_NULL || q.type(column) == SQLITE_BLOB) return std::nullopt;
    try {
        return json::parse(q.text(column));
    } catch (const std::exception&) {
        // A parse failure becomes an empty result, so the caller can tell a damaged row from a
        // stored JSON null, which is a real value.
        return std::nullopt;
    }
}

}  // namespace

SettingsRows read_settings(sql::Database& db) {
    SettingsRows out;
    // Row id order gives the settings in the order they were first inserted; set_setting() updates
    // in place and so does not disturb it.
    auto q = db.prepare("SELECT key, value FROM settings ORDER BY rowid");
    while (q.step()) {
        const std::string key = q.text(0);
        // The key has to be TEXT as well: SQLite lets a TEXT PRIMARY KEY column hold a blob or
        // NULL, and such a row is reported as damaged.
        if (auto value = q.type(0) == SQLITE_TEXT ? setting_value(q, 1) : std::nullopt)
            out.values[key] = std::move(*value);
        else
            out.damaged.push_back(key);
    }
    return out;
}

void check_setting_values(const Json& data, const Json& price_kinds) {
    if (data.contains("prices")) {
        const Json& prices = data["prices"];
        // Equal sizes here plus the membership test below mean the kinds must match exactly: a
        // price list with one kind left out is refused, just like one with an extra kind.
        bool valid = prices.is_object() && price_kinds.is_object() && prices.size() == price_kinds.size();
        if (valid) {
            for (const auto& [kind, cents] : prices.items()) {
                // The integer test comes first so that a string cannot make the conversion throw
                // and 360.5 is not cut to 360. Both limits are allowed: 0 and 100000 pass, 100001
                // does not.
                if (!price_kinds.contains(kind) || !is_integer(cents) || cents.get<std::int64_t>() < 0 ||
                    cents.get<std::int64_t>() > 100000) {
                    valid = false;
                    break;
                }
            }
        }
        if (!valid) throw RuleError("Невалидни цени в центове");
    }

    if (data.contains("employee")) {
        const Json& e = data["employee"];
        if (!e.is_string() || text::strip(e.get<std::string>()).empty())
            throw RuleError("Въведете служител");
    }

    if (data.contains("tillName")) {
        const Json& n = data["tillName"];
        // A value that is not a string counts as length 0 and fails the same range test as a blank
        // name. Stripping serves the test alone; settings() stores the text as it was given.
        const std::size_t length = n.is_string() ? text::length(text::strip(n.get<std::string>())) : 0;
        if (length < 1 || length > 80) throw RuleError("Въведете име на устройството до 80 знака");
    }

    if (data.contains("second") && !data["second"].is_boolean()) throw RuleError("Невалидна настройка");

    if (data.contains("autoGoogleSales") && !data["autoGoogleSales"].is_boolean())
        throw RuleError("Невалидна настройка за автоматично изпращане");
}

Store::Store(const std::filesystem::path& p, clock::Now n)
    : path(p),
      db([&] {
          // Runs while db is being initialised, so the folder exists before SQLite opens the file.
          // A bare file name has no parent and needs no folder.
          if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
          return p.string();
      }()),
      now(std::move(n)) {
    bool wal = false;
    {
        auto mode = db.prepare("PRAGMA journal_mode");
        wal = mode.step() && mode.text(0) == "wal";
    }
    // WAL mode is recorded in the database file, so later openings find it set and skip the
    // switch, which needs exclusive access.
    if (!wal) db.gated([&] { db.exec("PRAGMA journal_mode=WAL"); });
    db.exec("PRAGMA synchronous=FULL");

    // Each request opens its own connection: map the file and give it a page cache that
    // holds a school year, so views read pages without copying them through the kernel.
    db.exec("PRAGMA mmap_size=268435456");
    // A negative size is in KiB, so the cache may grow to about 32 MB; the mapping above covers up
    // to 256 MiB of the file.
    db.exec("PRAGMA cache_size=-32000");
    create_schema();
    // Derived columns of the sales, which a ledger of an older till lacks.
    if (sale_columns::missing(db)) atomic_write([&] { sale_columns::ensure(db); });
    insert_missing_defaults();
}

void Store::create_schema() {
    // An existing ledger already has every object; skip the statements then. A ledger
    // of an earlier version gets what it lacks.
    std::string names;
    for (int i = 0; i < kSchemaObjects; ++i) names += i ? ", ?" : "?";
    auto q = db.prepare("SELECT count(*) FROM sqlite_master WHERE name IN (" + names + ")");
    for (int i = 0; i < kSchemaObjects; ++i) q.bind(i + 1, object_name(kSchema[i]));
    q.step();
    // Leaving here keeps an ordinary opening free of the write lock.
    if (q.integer(0) == kSchemaObjects) return;
    atomic_write([&] {
        // Another connection may have created the objects since the count above; IF NOT EXISTS and
        // the fresh row count make a second pass harmless.
        for (const char* statement : kSchema) db.exec(statement);
        // A ledger of an older till has rows but no blocks yet; count them once, under
        // the write lock, so no sale slips in between.
        count_sale_rows();
    });
}

void Store::count_sale_rows() {
    atomic_write([&] {
        db.exec("DELETE FROM sales_row_blocks");
        // Integer division puts row ids 0 to 127 in block 0 and 128 to 255 in block 1. The rank of
        // row id 300 is then the rows of blocks 0 and 1 plus a count from 256 to 300. The divisor
        // must equal the one in the two triggers, or their updates would hit other blocks. The old
        // counts are deleted first because block is the primary key.
        db.exec("INSERT INTO sales_row_blocks(block, rows) SELECT rowid / 128, count(*) FROM sales GROUP BY 1");
    });
}

void Store::insert_missing_defaults() {
    std::set<std::string> present;
    {
        auto q = db.prepare("SELECT key FROM settings");
        while (q.step()) present.insert(q.text(0));
    }
    const Json defaults = default_settings();
    bool missing = false;
    // Only the key's presence counts: a damaged row is not replaced by its default, and stays
    // visible to damaged_settings().
    for (const auto& [key, value] : defaults.items()) missing = missing || !present.count(key);
    if (!missing) return;
    atomic_write([&] {
        for (const auto& [key, value] : defaults.items()) {
            const Json v = key == "device" ? Json(uid()) : value;
            // OR IGNORE keeps a row that another connection inserted after the check above, so a
            // device id once stored is not replaced by the new one made here.
            db.run("INSERT OR IGNORE INTO settings(key, value) VALUES (?, ?)", key, json::storage(v));
        }
    });
}

Json Store::config() {
    // The memo is trusted only while this connection holds the write transaction, since otherwise
    // another one could change the settings unnoticed.
    const bool writing = db.in_transaction() && db.holds_gate();
    // A changed row in any table raises total_changes and so retires the memo. That is why
    // settings() gets fresh values from config() right after its own writes.
    if (writing && config_memo_ && config_memo_->transaction == db.transactions() &&
        config_memo_->changes == db.total_changes())
        return config_memo_->value;
    Json out = read_settings(db).values;
    if (writing)
        config_memo_ = ConfigMemo{db.transactions(), db.total_changes(), out};
    else
        config_memo_.reset();
    return out;
}

void Store::log(std::string_view kind, std::string_view target, const Json& before,
                const Json& after, const std::optional<std::string>& op) {
    // Joining the caller's transaction keeps a change and its audit record together: both are
    // committed or neither is.
    atomic_write([&] {
        std::string who;
        if (op) {
            who = *op;
        } else {
            auto q = db.prepare("SELECT value FROM settings WHERE key = 'employee'");
            if (q.step()) {
                // A damaged or non-string employee leaves the name empty instead of failing, so a
                // bad setting cannot stop the change being logged.
                const Json v = setting_value(q, 0).value_or(Json());
                if (v.is_string()) who = v.get<std::string>();
            }
        }
        db.run("INSERT INTO events(id, at, employee, kind, target, before, after) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               uid(), stamp(), who, kind, target, json::storage(before), json::storage(after));
    });
}

std::string Store::damaged_settings() {
    const auto damaged = read_settings(db).damaged;
    if (damaged.empty()) return {};
    std::string keys;
    // Damaged week and prices rows give "week, prices"; the sentence below has a singular and a
    // plural form.
    for (const auto& key : damaged) keys += (keys.empty() ? "" : ", ") + key;
    return (damaged.size() == 1 ? "Настройката " + keys + " е повредена; запишете я отново в Настройки"
                                : "Настройките " + keys + " са повредени; запишете ги отново в Настройки") +
           " или възстановете архив.";
}

std::string Store::employee() {
    const Json value = config().value("employee", Json(""));
    const std::string name = value.is_string() ? value.get<std::string>() : std::string();
    // A missing, damaged, non-string or blank setting is refused alike. A name that passes is
    // returned unstripped, as stored.
    if (text::strip(name).empty()) throw RuleError("Задайте служител в Настройки");
    return name;
}

void Store::set_setting(std::string_view key, const Json& value) {
    // The upsert also repairs a damaged row. It checks nothing, so the caller must have validated
    // the key and value.
    db.run("INSERT INTO settings(key, value) VALUES (?, ?) "
           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           key, json::storage(value));
}

void Store::settings(const Json& data, bool require_employee) {
    if (!data.is_object()) throw InputError("Невалидна настройка");
    const Json current = config();

    // A change that brings its own employee is exempt; otherwise the first employee could never be
    // entered.
    if (require_employee && !data.contains("employee")) employee();

    // Sending the current week again is no change and skips these rules, even when that week is
    // closed. A real move needs the active week closed and the new one still open.
    if (data.contains("week") && data["week"] != current.value("week", Json(""))) {
        const Json& week = data["week"];
        if (!week.is_string()) throw RuleError("Невалидна дата");
        const std::string next = monday(week.get<std::string>());
        const Json now_week = current.value("week", Json(""));
        const std::string active = now_week.is_string() ? now_week.get<std::string>() : "";
        if (!active.empty() && !is_closed(active))
            throw RuleError("Първо приключете активната седмица");
        if (is_closed(next)) throw RuleError("Тази седмица е приключена");
    }

    // A copy: the defaults are a temporary.
    const Json known = current.contains("prices") ? current["prices"] : default_settings()["prices"];
    // When the prices row is damaged, config() leaves it out and the default kinds apply, so
    // saving a full price list can repair it.
    check_setting_values(data, known);

    // The device id is not in this list, so a settings change cannot alter it.
    static const std::set<std::string> changeable = {"employee", "week",            "prices",
                                                     "second",   "autoGoogleSales", "tillName"};
    atomic_write([&] {
        for (const auto& [key, value] : data.items()) {
            // Earlier keys may already be written when an unknown one turns up; the exception
            // rolls them back with the transaction.
            if (!changeable.count(key)) throw RuleError("Невалидна настройка");
            set_setting(key, value);
        }
        // current was read before the writes and config() rereads after them, so the record holds
        // the full settings on both sides.
        log("settings", "settings", current, config());
    });
}

Json Store::students() {
    Json out = Json::array();
    auto q = db.prepare("SELECT id, name, grade, letter FROM students ORDER BY grade, letter, name");
    while (q.step()) {
        Json s = Json::object();
        s["id"] = q.text(0);
        s["name"] = q.text(1);
        s["grade"] = q.integer(2);
        s["letter"] = q.text(3);
        out.push_back(std::move(s));
    }
    return out;
}

Json text_rows(sql::Statement& query) {
    Json out = Json::array();
    while (query.step()) {
        Json row = Json::object();
        // Columns are keyed by name, so two of the same name would collapse into one; a query must
        // alias them.
        for (int i = 0; i < query.columns(); ++i) row[query.name(i)] = query.text(i);
        out.push_back(std::move(row));
    }
    return out;
}

Json Store::sales(const std::optional<std::string>& student, const std::optional<std::string>& week,
                  std::vector<std::int64_t>* rowids) {
    // Only the filters given appear in the query, so the pupil and week indexes serve it.
    std::string sql = "SELECT body, rowid FROM sales";
    // The numbered parameters keep fixed places: with a week alone the query uses only ?2, and
    // binding position 2 still fits.
    if (student && week) sql += " WHERE student = ?1 AND week = ?2";
    else if (student) sql += " WHERE student = ?1";
    else if (week) sql += " WHERE week = ?2";
    sql += " ORDER BY rowid DESC";
    Json out = Json::array();
    auto q = db.prepare(sql);
    if (student) q.bind(1, *student);
    if (week) q.bind(2, *week);
    while (q.step()) {
        out.push_back(json::parse(q.text(0)));
        // Row ids are appended without clearing the vector, so it must come in empty for its
        // positions to match the returned sales.
        if (rowids) rowids->push_back(q.integer(1));
    }
    return out;
}

Json Store::requests() {
    Json out = Json::array();
    auto q = db.prepare("SELECT body FROM requests ORDER BY rowid");
    while (q.step()) out.push_back(json::parse(q.text(0)));
    return out;
}

std::vector<std::string> Store::closed_weeks() {
    std::vector<std::string> out;
    auto q = db.prepare("SELECT week FROM closed ORDER BY week");
    while (q.step()) out.push_back(q.text(0));
    return out;
}

bool Store::is_closed(std::string_view week) {
    auto q = db.prepare("SELECT 1 FROM closed WHERE week = ?");
    q.bind(1, week);
    return q.step();
}

Json Store::events() {
    Json out = Json::array();
    auto q = db.prepare(
        "SELECT id, at, employee, kind, target, before, after FROM events ORDER BY rowid DESC");
    while (q.step()) {
        Json e = Json::object();
        // A SQL NULL becomes JSON null, while before and after stay undecoded JSON text that the
        // reader has to parse.
        for (int i = 0; i < q.columns(); ++i)
            e[q.name(i)] = q.is_null(i) ? Json(nullptr) : Json(q.text(i));
        out.push_back(std::move(e));
    }
    return out;
}

bool Store::has_table(std::string_view name) {
    // The type test keeps an index or trigger of that name from passing as a table. The comparison
    // is case-sensitive, though SQLite's own table names are not.
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.step();
}

bool Store::has_index(std::string_view name) {
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, name);
    return q.step();
}

bool Store::active(const Json& sale) {
    // The contains test must precede the lookup, because indexing a const object with an absent
    // key is undefined. A sale without a status is not active.
    return sale.is_object() && sale.contains("status") && sale["status"] == "active";
}

}  // namespace mealtix
