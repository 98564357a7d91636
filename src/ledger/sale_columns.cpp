/*
 * Keeps three columns of the sales table derived from each row's JSON body, with indexes over
 * them, so that queries need not open the body. The SQL fragments for writers and the bulk updates
 * here come from one table of expressions, so both compute the same values. ensure brings an
 * existing table up to date, missing tells whether that is needed, and refill recomputes
 * everything.
 */
#include "ledger/sale_columns.hpp"

#include <set>

#include "core/sqlite.hpp"

namespace mealtix::sale_columns {

namespace {

// One derived column. An empty body object gives created '' and untransferred 1, while a source of
// google-csv gives untransferred 0.
struct Column {
    const char* name;
    const char* type;
    // The value, with {body} standing for the body.
    const char* expression;
};

// A member that is not text counts as absent; a Google copy is never untransferred.
constexpr Column kColumns[] = {
    {"created", "TEXT", "CASE json_type({body}, '$.created') WHEN 'text' THEN json_extract({body}, '$.created') ELSE '' END"},
    {"monthly_id", "TEXT",
     "CASE json_type({body}, '$.monthlyId') WHEN 'text' THEN json_extract({body}, '$.monthlyId') ELSE '' END"},
    {"untransferred", "INTEGER",
     "(json_extract({body}, '$.transferred') IS NOT 1 AND "
     "coalesce(json_extract({body}, '$.source'), '') NOT IN ('google-snapshot', 'google-csv'))"},
};

struct Index {
    const char* name;
    const char* columns;
};
// These name derived columns, so add_columns must run before create_indexes.
constexpr Index kIndexes[] = {
    {"sales_created", "created"},
    {"sales_monthly", "monthly_id"},
    {"sales_untransferred", "untransferred, monthly_id"},
};

std::string with_body(std::string_view expression, std::string_view body) {
    constexpr std::string_view marker = "{body}";
    std::string out(expression);
    // The search resumes after the inserted text, so a marker inside body is not expanded again.
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + body.size()))
        out.replace(at, marker.size(), body);
    return out;
}

std::set<std::string> sale_columns(sql::Database& db) {
    std::set<std::string> out;
    auto q = db.prepare("SELECT name FROM pragma_table_info('sales')");
    while (q.step()) out.insert(q.text(0));
    return out;
}

// Returns whether any column was added.
bool add_columns(sql::Database& db) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so present columns are skipped by name.
    const std::set<std::string> present = sale_columns(db);
    bool added = false;
    for (const Column& c : kColumns)
        if (!present.count(c.name)) {
            db.exec(std::string("ALTER TABLE sales ADD COLUMN ") + c.name + " " + c.type);
            added = true;
        }
    return added;
}

void create_indexes(sql::Database& db) {
    for (const Index& i : kIndexes)
        db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + i.name + " ON sales(" + i.columns + ")");
}

// where is appended as it stands and needs its leading blank; empty means all rows.
void fill(sql::Database& db, std::string_view where) {
    db.exec("UPDATE sales SET " + assignments("body") + std::string(where));
}

}  // namespace

const std::vector<std::string>& columns() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        for (const Column& c : kColumns) v.emplace_back(c.name);
        return v;
    }();
    return out;
}

const std::string& names() {
    static const std::string out = [] {
        std::string s;
        for (const std::string& c : columns()) s += (s.empty() ? "" : ", ") + c;
        return s;
    }();
    return out;
}

// Follows the order of names(), so the two pair up in an INSERT. body occurs twice per expression,
// so a plain ? would become six parameters.
std::string values(std::string_view body) {
    std::string out;
    for (const Column& c : kColumns) out += (out.empty() ? "" : ", ") + with_body(c.expression, body);
    return out;
}

std::string assignments(std::string_view body) {
    std::string out;
    for (const Column& c : kColumns)
        out += (out.empty() ? "" : ", ") + std::string(c.name) + " = " + with_body(c.expression, body);
    return out;
}

// A table without the columns has no such indexes either, so this returns before preparing a query
// that names created.
bool missing(sql::Database& db) {
    auto q = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (?, ?, ?)");
    // Parameters count from 1, and the three placeholders must match the size of kIndexes.
    for (int i = 0; i < static_cast<int>(std::size(kIndexes)); ++i) q.bind(i + 1, kIndexes[i].name);
    q.step();
    if (q.integer(0) != static_cast<std::int64_t>(std::size(kIndexes))) return true;
    // Every writer sets the three together; an older till's row has none.
    auto unfilled = db.prepare("SELECT 1 FROM sales WHERE created IS NULL LIMIT 1");
    // The expression yields '' for an absent date, so NULL marks a row that was not filled.
    return unfilled.step();
}

void ensure(sql::Database& db) {
    if (add_columns(db)) {
        fill(db, "");  // before the indexes: one pass over the rows
        create_indexes(db);
        return;
    }
    create_indexes(db);
    fill(db, " WHERE created IS NULL");
}

// Recomputes rows that already have values too, unlike ensure, which fills just the NULL ones when
// no column was added.
void refill(sql::Database& db) {
    // An archive may bring an index of the same name over other columns.
    for (const Index& i : kIndexes) db.exec(std::string("DROP INDEX IF EXISTS ") + i.name);
    add_columns(db);
    fill(db, "");
    create_indexes(db);
}

}  // namespace mealtix::sale_columns
