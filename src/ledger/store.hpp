#pragma once
// The ledger: one SQLite connection on tixel.sqlite with the core schema, the
// till's settings, the pupils, readers for sales and refund requests, and the
// audit log. Every request and worker opens its own Store; it never crosses threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace mealtix {

// Shared helpers of every module.
std::string uid();                                               // UUID v4 text
std::string stamp(const clock::Now& now = clock::system_now);    // local ISO time with offset
std::chrono::year_month_day date(std::string_view text);         // strict YYYY-MM-DD
std::string monday(std::string_view text);                       // a Monday, as given

// Settings keys and their defaults, in the order a new ledger creates them.
Json default_settings();

// The rules that each value given to a settings change must pass on its own: prices
// (the kinds of `price_kinds`, whole cents 0 to 100000), employee, tillName, second and
// autoGoogleSales. Members that data does not have are not checked.
void check_setting_values(const Json& data, const Json& price_kinds);

// The settings rows of a ledger, decoded. A row whose value is not JSON is left out of
// `values` and named in `damaged`, so one bad row cannot stop every reader.
struct SettingsRows {
    Json values = Json::object();
    std::vector<std::string> damaged;
};
SettingsRows read_settings(sql::Database& db);

// Every row still to come of a query, each an object of its columns as text by name
// (the queue tables' rows as the pages and tests list them).
Json text_rows(sql::Statement& query);

class Store {
public:
    explicit Store(const std::filesystem::path& path, clock::Now now = clock::system_now);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path path;
    sql::Database db;
    // Set while an atomic operation runs: nested operations join its transaction.
    bool atomic_rpc = false;
    const clock::Now now;

    std::string stamp() const { return mealtix::stamp(now); }

    // Every setting decoded; a damaged one is left out (see damaged_settings).
    Json config();
    // One sentence naming the settings whose stored value cannot be read; empty when none.
    std::string damaged_settings();
    // One audit record; without an operator the employee setting as it is now.
    void log(std::string_view kind, std::string_view target, const Json& before, const Json& after,
             const std::optional<std::string>& op = std::nullopt);
    // The employee setting, or a refusal while none is set.
    std::string employee();
    void settings(const Json& data, bool require_employee = true);
    Json students();
    // Newest row first; with rowids, each record's row id in the same order.
    Json sales(const std::optional<std::string>& student = std::nullopt,
               const std::optional<std::string>& week = std::nullopt,
               std::vector<std::int64_t>* rowids = nullptr);
    Json requests();
    std::vector<std::string> closed_weeks();
    bool is_closed(std::string_view week);
    // Every audit record, newest first.
    Json events();
    // Tables of later features may be absent; an absent table holds nothing.
    bool has_table(std::string_view name);
    // An index that a ledger restored from an older till lacks until its next opening.
    bool has_index(std::string_view name);
    // Counts the sale rows of every block of row ids afresh (a ledger of an older till,
    // a restored archive).
    void count_sale_rows();
    static bool active(const Json& sale);

    // Runs fn in a BEGIN IMMEDIATE transaction of its own, or inside the one already
    // open (then the owner commits or rolls back). A failure rolls an owned
    // transaction back and passes on.
    template <class F>
    auto atomic_write(F&& fn) -> decltype(fn()) {
        if (db.reading()) throw std::logic_error("write inside a read snapshot");
        const bool owned = !db.in_transaction();
        if (owned) db.begin_immediate();
        struct Scope {
            Store* s;
            bool owned;
            bool before;
            bool done = false;
            ~Scope() {
                s->atomic_rpc = before;
                if (owned && !done) s->db.rollback();
            }
        } scope{this, owned, atomic_rpc};
        atomic_rpc = true;
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            finish(scope.owned, scope.done);
        } else {
            auto result = fn();
            finish(scope.owned, scope.done);
            return result;
        }
    }

    // Runs fn on one snapshot of the ledger (a view made of many queries), or inside
    // the transaction already open. fn must not write.
    template <class F>
    auto read_snapshot(F&& fn) -> decltype(fn()) {
        if (db.in_transaction()) return fn();
        db.begin_read();
        struct End {
            sql::Database& d;
            ~End() { d.end_read(); }
        } end{db};
        return fn();
    }

private:
    void finish(bool owned, bool& done) {
        if (owned) db.commit();
        done = true;
    }
    void create_schema();
    void insert_missing_defaults();
    void set_setting(std::string_view key, const Json& value);

    // The settings as last read inside the write transaction now open, while this
    // connection has changed no row since; no other writer can change them meanwhile.
    struct ConfigMemo {
        std::uint64_t transaction = 0;
        std::int64_t changes = -1;
        Json value;
    };
    std::optional<ConfigMemo> config_memo_;
};

}  // namespace mealtix
