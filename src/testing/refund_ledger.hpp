/*
 * Builds a throwaway ledger for refund tests, with a fixed clock and one pupil whose name, class
 * and id recur in each helper. Purchases and local requests are written straight into their
 * tables, while shared requests and records are only built as JSON. A test passes those to
 * snapshot, which stores them as the cached Google copy. Constructing the ledger prepares its
 * tables first, so the helpers can be called in the order a test needs.
 */
#pragma once
// A ledger for the refund tests: one pupil, purchases of one week written as the
// ledger stores them, local requests, and a cached shared snapshot.
#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/json.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "platform/platform_support.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::refund_test {

inline const char* const kWeek = "2026-03-02";  // a Monday

// A purchase of kWeek by Ана Колева, written as the ledger stores it.
struct SaleSpec {
    std::string id = "s-1";
    std::string remote;  // remoteId; empty: none
    std::string source = "dev-1";
    std::string created = "2026-03-02T08:00:00+02:00";
    std::string status = "active";
    // One entry for each school day, index 0 being Monday; the default buys nothing.
    std::array<std::pair<std::string, bool>, 5> days{};  // lunch ("" none), snack
    // In cents, keyed by lunch name, with the snack under its own key. A lunch missing here makes
    // sale() throw from at().
    std::map<std::string, int> prices = {
        {"Обяд", 360}, {"Пържола", 450}, {"Кюфте", 450}, {"Кебапче", 450}, {"Закуска", 200}};
    // When false the body carries no prices, though its total is still worked out from them.
    bool priced = true;
    int allocation_order = -1;  // -1: none
    bool transferred = false;   // a local sale whose transfer was confirmed
};

// A shared refund record of coupons (saleId, date, type, dayIndex, cents).
inline Json record(const std::string& request_id,
                   std::initializer_list<std::tuple<const char*, const char*, const char*, int, int>> coupons) {
    // The total is summed from the coupons, so the two cannot disagree: coupons of 360 and 200
    // give cents 560.
    Json list = Json::array();
    int cents = 0;
    for (const auto& [sale, date, type, day, price] : coupons) {
        list.push_back(Json{{"saleId", sale}, {"date", date}, {"type", type}, {"dayIndex", day}, {"cents", price}});
        cents += price;
    }
    return Json{{"requestId", request_id},
                {"student", "Ана Колева"},
                {"className", "1А"},
                {"coupons", list},
                {"cents", cents}};
}

struct Ledger {
    // Declared before the store, so the folder is removed only after the store has been destroyed.
    test_support::TempFolder dir;
    // Wednesday of kWeek, 10:00 UTC, three hours after the snapshot's lastSuccess. The store's
    // clock reads this field at each call, so a test can move time by assigning it.
    clock::TimePoint time = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10);
    Store store{dir.path / "tixel.sqlite", [this] { return time; }};
    // The production mode: the shared registry is in use.
    platform::Env env = platform::fixed_env({});

    Ledger() {
        Bridge::initialize(store);
        google_cache::initialize(store);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
        // Grade 1 and letter А correspond to the class 1А used in the shared records and requests.
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ana', 'Ана Колева', 1, 'А')");
    }

    Json sale(const SaleSpec& s) {
        Json days = Json::array();
        // Lunch and snack add up separately: Обяд with a snack on one day and Пържола alone on
        // another give 360 + 200 + 450 = 1010.
        int total = 0;
        for (const auto& [lunch, snack] : s.days) {
            days.push_back(Json{{"lunch", lunch}, {"snack", snack}});
            if (!lunch.empty()) total += s.prices.at(lunch);
            if (snack) total += s.prices.at("Закуска");
        }
        Json prices = Json::object();
        for (const auto& [type, cents] : s.prices) prices[type] = cents;
        Json body = {{"id", s.id},      {"student", "p-ana"},  {"name", "Ана Колева"}, {"grade", 1},
                     {"letter", "А"},   {"week", kWeek},       {"days", days},         {"total", total},
                     {"status", s.status}, {"revision", 1},    {"source", s.source},   {"created", s.created},
                     {"employee", "Мария"}};
        if (s.priced) body["prices"] = prices;
        if (!s.remote.empty()) body["remoteId"] = s.remote;
        if (s.allocation_order >= 0) body["allocationOrder"] = s.allocation_order;
        // Applied after the remote field, so it wins: id s-1 with remote r-9 ends with remoteId
        // s-1.
        if (s.transferred) {
            body["remoteId"] = s.id;
            body["readOnly"] = true;
            body["transferred"] = true;
            body["missing"] = false;
        }
        // A second call with the same id replaces the row, which lets a test rewrite a purchase in
        // a new state.
        store.db.run("INSERT OR REPLACE INTO sales(id, student, week, body, revision) VALUES (?, 'p-ana', ?, ?, 1)",
                     s.id, kWeek, json::storage(body));
        return body;
    }

    // A shared request row of Ана Колева for the coupon text.
    Json google_request(const std::string& id, const std::string& coupons) const {
        // Nothing is stored here. An id of 7 gives requestId google:7 and remoteId 7, and the
        // coupons stay one text, unlike the array in record().
        return Json{{"requestId", "google:" + id}, {"remoteId", id},       {"student", "Ана Колева"},
                    {"className", "1А"},           {"coupons", coupons},   {"status", "ВАЛИДНО"},
                    {"processed", false},          {"recordState", "SAVED"}, {"submittedAtMs", 1}};
    }

    void local_request(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> items,
                       const char* status = "pending") {
        Json list = Json::array();
        for (const auto& [date, menu] : items) list.push_back(Json{{"date", date}, {"menu", menu}});
        const Json body = {{"id", id},      {"student", "p-ana"}, {"items", list}, {"status", status}, {"late", false},
                           {"created", "2026-03-01T10:00:00+02:00"}, {"employee", "Мария"}};
        // Written directly, so a test can begin from whichever status it names.
        store.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", id, json::storage(body));
    }

    // The cached snapshot with the gateway's refund features switched on.
    void snapshot(const Json& requests, const Json& records = Json::array(), const Json& extra = Json::object()) {
        Json s = {{"requests", requests},
                  {"records", records},
                  {"sales", Json::array()},
                  {"lastSuccess", "2026-03-04T09:00:00+02:00"},
                  {"manualRequestsVersion", 1},
                  {"refundCancellationVersion", 1}};
        // Merged last, so extra can replace a default as well as add a key; passing
        // manualRequestsVersion 0 overrides the 1 above.
        for (const auto& [key, value] : extra.items()) s[key] = value;
        google_cache::replace_snapshot(store, s);
    }

    // Expects a query that yields a row with an integer first, such as SELECT COUNT(*); only that
    // value is read.
    std::int64_t count(const std::string& sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return q.integer(0);
    }
};

}  // namespace mealtix::refund_test
