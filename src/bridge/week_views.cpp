/*
 * Turns ledger rows and a cached snapshot into the JSON that the page shows, and moves the ledger
 * from one active week to another. The shared state is the active week, one text in the settings
 * table that is empty when no week is open. Sales go from the store through one sale_view context
 * per call, and the resulting views also feed the kitchen report. Both writing methods compare the
 * caller's idea of the active week with the stored one before replacing it. A closed week gives no
 * current sales and cannot be selected again, but week_view still shows it.
 */
#include "bridge/week_views.hpp"

#include <map>
#include <set>
#include <vector>

#include "bridge/coupon_report.hpp"
#include "bridge/records_week.hpp"
#include "core/errors.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sale_change_queues.hpp"
#include "ledger/backup_cleanup.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/store.hpp"
#include "refunds/common_test_client.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"
#include "refunds/return_badge.hpp"

namespace mealtix::week_views {

namespace {

using json::flag;
using json::truthy;

// Gives empty text for an absent member, a value of another type or a non-object, so callers treat
// all of these as "not set" and need no checks of their own.
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

std::string active_week(Store& store) { return text_member(store.config(), "week"); }

// The value is stored as JSON text, so 2026-12-14 is written with its double quotes and an empty
// week as a pair of quotes, not as an empty column. The upsert covers both the first selection and
// later ones.
void write_week(Store& store, const std::string& week) {
    store.db.run("INSERT INTO settings(key, value) VALUES ('week', ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 json::storage(Json(week)));
}

// Prices are kept in cents: a stored 350 gives 3.5. The default price is used for each kind
// separately, when prices is not an object or that kind is absent or not a number.
double euros(const Json& prices, const char* kind) {
    const Json fallback = default_settings()["prices"][kind];
    const Json cents = prices.is_object() && prices.contains(kind) && prices[kind].is_number() ? prices[kind] : fallback;
    return cents.get<double>() / 100.0;
}

// The week as text that must name a Monday.
std::string monday_arg(const Json& week) {
    if (!week.is_string()) throw InputError("Невалидна дата");
    return monday(week.get<std::string>());
}

// Anything still unsettled counts: a reserve transfer that is pending or in conflict, an open sale
// change, or a queued refund. One hit is enough, so the scan stops at the first.
bool has_open_operations(Store& store) {
    if (store.has_table("reserve_transfers")) {
        for (const Json& t : reserve::transfers(store)) {
            const std::string state = text_member(t, "state");
            if (state == "pending" || state == "conflict") return true;
        }
    }
    if (sale_change_queues::open_changes(store)) return true;
    for (const Json& record : refund_sources::queue(store)) {
        // A record without syncStatus reads as empty text and so counts as open; only the exact
        // text "synced" passes on to the next check.
        if (text_member(record, "syncStatus") != "synced") return true;
        // Even a synced record stays open while its payment or cancellation is pending. Only a
        // boolean true counts here; null, absent or 1 does not.
        if (record.value("paymentPending", Json()) == true || record.value("cancellationPending", Json()) == true)
            return true;
    }
    return false;
}

// The member, or the fallback when it is absent or null.
Json member_or(const Json& object, const char* key, Json fallback) {
    // find on a value that is not an object gives end(), so an empty cache yields the fallback
    // too. Json's own value() differs: it throws on a non-object and hands back a stored null.
    const auto it = object.find(key);
    return it != object.end() && !it->is_null() ? *it : fallback;
}

// The open requests; the dashboard still opens when they cannot be counted.
Json badge(Store& store, const Json& cache) {
    try {
        return return_badge::projection(refund_requests::request_rows(store, cache),
                                        !text_member(cache, "lastSuccess").empty());
    } catch (const std::exception&) {
        return Json{{"available", false}};
    }
}

// The pupils that no ad-hoc entry hides.
std::set<std::string> ad_hoc_ids(Store& store) {
    std::set<std::string> ids;
    // Without the table the set is empty and students leaves nobody out.
    if (!store.has_table("ad_hoc")) return ids;
    auto q = store.db.prepare("SELECT id FROM ad_hoc");
    while (q.step()) ids.insert(q.text(0));
    return ids;
}

// sources may be null; bootstrap passes the ones it has already read, current passes none. Callers
// wrap this in read_snapshot, so the week, its closed state and its sales are read together.
Json current_sales(rpc::Context& bridge, const refund_sources::Sources* sources) {
    Store& store = bridge.store;
    const std::string week = active_week(store);
    Json out = Json::array();
    if (!week.empty() && store.is_closed(week)) return out;

    std::vector<std::int64_t> rowids;
    Json rows = store.sales(std::nullopt, week, &rowids);  // newest row first
    Json active = Json::array();
    std::map<std::string, std::int64_t> active_rowids;
    // rows and rowids run in parallel, newest first, so walking backwards gives the oldest first:
    // with three rows i takes 2, 1, 0. The test compares before it decrements, which keeps the
    // unsigned index from wrapping on an empty list.
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (!Store::active(rows[i])) continue;
        // The id has to be read before the next line moves the row out.
        active_rowids[text_member(rows[i], "id")] = rowids[i];
        active.push_back(std::move(rows[i]));
    }
    if (active.empty()) return out;

    const sale_view::Context context = sale_view::sale_context(store, active, active_rowids, sources);
    for (const Json& record : active) out.push_back(sale_view::sale(store, record, context));
    return out;
}

}  // namespace

// Stored settings are passed on with a default for each absent member. The prices appear twice in
// different units: the three named members in euros, menuPrices as stored.
Json config(rpc::Context& bridge) {
    Store& store = bridge.store;
    const Json settings = store.config();
    const Json clock = records_week::clock_status(store);
    const Json prices = settings.value("prices", Json::object());

    Json out = Json::object();
    out["recordsWeekMinimum"] = clock["recordsWeekMinimum"];
    out["recordsWeekGoogleDate"] = clock["recordsWeekGoogleDate"];
    out["backupCleanupAvailable"] = backup_cleanup::available(store);
    out["lunchPrice"] = euros(prices, "Обяд");
    out["snackPrice"] = euros(prices, "Закуска");
    out["specialPrice"] = euros(prices, "Пържола");
    out["weekStart"] = settings.value("week", Json(""));
    out["secondGradeEnabled"] = settings.value("second", Json(false));
    out["operatorName"] = settings.value("employee", Json(""));
    out["deviceId"] = settings.value("device", Json());
    out["tillName"] = text_member(settings, "tillName");
    // The page prices each lunch by its own price, as the ledger does; the three members
    // above keep the one special price that the sale form is checked against.
    out["menuPrices"] = prices;
    return out;
}

// bootstrap calls current_sales directly instead, because it already runs inside its own snapshot.
Json current(rpc::Context& bridge) {
    return bridge.store.read_snapshot([&] { return current_sales(bridge, nullptr); });
}

// Works for any Monday, closed or not, and leaves the active week alone. Unlike current it also
// shows inactive sales, each with its status, and keeps the store's order.
Json week_view(rpc::Context& bridge, const Json& week_arg) {
    Store& store = bridge.store;
    const std::string week = monday_arg(week_arg);

    std::vector<std::int64_t> rowids;
    const Json rows = store.sales(std::nullopt, week, &rowids);
    std::map<std::string, std::int64_t> ids;
    // Inactive rows are included, since they are shown as well and the context covers all rows.
    for (std::size_t i = 0; i < rows.size(); ++i) ids[text_member(rows[i], "id")] = rowids[i];
    const sale_view::Context context = sale_view::sale_context(store, rows, ids);
    Json shown = Json::array();
    Json active = Json::array();
    for (const Json& record : rows) {
        if (flag(record, "missing")) continue;
        Json view = sale_view::sale(store, record, context);
        view["readOnly"] = true;
        view["status"] = record.value("status", Json(""));
        // The copy must be taken before the view is moved into shown. Only active sales reach the
        // kitchen report: of five shown sales with two inactive, it gets three.
        if (Store::active(record)) active.push_back(view);
        shown.push_back(std::move(view));
    }

    Json out = Json::object();
    out["ok"] = true;
    out["weekStart"] = week;
    out["readOnly"] = true;
    out["closed"] = store.is_closed(week);
    out["sales"] = std::move(shown);
    out["kitchenReport"] = coupon_report::kitchen(active, store.now);
    out["generatedAt"] = store.stamp();
    return out;
}

// Lists pupils of grades 1 and 2 whose id is not in ad_hoc. Second graders are listed whatever the
// second setting says; the page gets that setting separately.
Json students(rpc::Context& bridge) {
    const std::set<std::string> hidden = ad_hoc_ids(bridge.store);
    Json out = Json::array();
    for (const Json& pupil : bridge.store.students()) {
        const Json grade = pupil.value("grade", Json());
        // The grade must be a JSON integer, so the text "1" and the number 1.0 are both skipped.
        if (!grade.is_number_integer() || (grade != 1 && grade != 2)) continue;
        const std::string id = text_member(pupil, "id");
        if (hidden.count(id)) continue;
        Json entry = Json::object();
        entry["id"] = id;
        entry["name"] = pupil.value("name", Json(""));
        entry["classLetter"] = pupils::cls(pupil);
        out.push_back(std::move(entry));
    }
    return out;
}

// Everything is read inside one read_snapshot, so sales, balances and settings describe the same
// moment. Of the calls here, only badge is wrapped in a catch; an exception that leaves another
// one ends the whole bootstrap.
Json bootstrap(rpc::Context& bridge) {
    Store& store = bridge.store;
    return store.read_snapshot([&] {
        // One read of the cached snapshot feeds the sales' returned coupons and every
        // member below.
        const refund_sources::Sources sources = refund_sources::read(store);
        const Json& cache = *sources.cache;
        Json sales = current_sales(bridge, &sources);

        Json out = Json::object();
        out["returnBadge"] = badge(store, cache);
        const platform::Env env = platform::process_env();
        out["paperKitchen"] = common_test_client::kitchen_summary(cache, active_week(store), env);
        out["paperRefundNotice"] = common_test_client::refund_notice(cache, env);
        Json notice = Json::object();
        notice["week"] = text_member(cache, "googleWeekStart");
        notice["lastSuccess"] = text_member(cache, "lastSuccess");
        out["googleWeekNotice"] = std::move(notice);
        Json access = Json::object();
        access["revision"] = member_or(cache, "reportAuthRevision", Json());
        access["configured"] = member_or(cache, "reportAuthConfigured", Json(false));
        out["reportAccess"] = std::move(access);
        out["refundBalances"] = refund_requests::refund_balances(store, cache);
        out["reliability"] = member_or(cache, "reliability", Json());
        out["config"] = config(bridge);
        out["students"] = students(bridge);
        // The report reads the sales before they move into the answer.
        Json kitchen = coupon_report::kitchen(sales, store.now);
        out["sales"] = std::move(sales);
        out["kitchenReport"] = std::move(kitchen);
        out["secondGradeEnabled"] = store.config().value("second", Json(false));
        return out;
    });
}

// args holds the new Monday and, optionally, the week that the caller believes is active.
// Selecting the week that is already active skips the checks on sales and operations but still
// writes and logs.
Json set_purchase_week(rpc::Context& bridge, const Json& args) {
    Store& store = bridge.store;
    const std::string week = monday_arg(arg(args, 0));
    const std::string previous = active_week(store);

    const Json& expected = arg(args, 1);
    // Null skips this check. Otherwise the text must equal the stored week, so a caller that saw
    // no active week passes empty text.
    if (!expected.is_null() && (!expected.is_string() || expected.get<std::string>() != previous))
        throw RuleError("Седмицата е променена. Обнови екрана.");
    if (store.is_closed(week)) throw RuleError("Приключена седмица: използвай „Преглед на седмица“.");

    if (week != previous) {
        if (!previous.empty()) {
            for (const Json& sale : store.sales(std::nullopt, previous)) {
                // Sales with a monthlyId or readOnly mark do not hold the week back; any other
                // active sale does.
                if (Store::active(sale) && !flag(sale, "monthlyId") && !flag(sale, "readOnly"))
                    throw RuleError("Има текущи продажби. Смяната не ги премества; приключи периода отделно.");
            }
        }
        // Checked even when no week was active before, because these queues are not tied to the
        // previous week.
        if (has_open_operations(store)) throw RuleError("Има чакащи операции. Първо ги съгласувай.");
    }

    store.atomic_write([&] {
        write_week(store, week);
        store.log("week-selected", week, Json(previous), Json(week));
    });
    Json out = Json::object();
    out["ok"] = true;
    out["weekStart"] = week;
    return out;
}

// Closes the active week and leaves none selected. Here the expected week is mandatory: null or
// empty text is refused, so with no active week there is nothing to close.
Json reset_current_week(rpc::Context& bridge, const Json& args) {
    Store& store = bridge.store;
    const Json& expected = arg(args, 0);
    const std::string previous = active_week(store);
    if (!expected.is_string() || expected.get<std::string>().empty() || expected.get<std::string>() != previous)
        throw RuleError("Седмицата е променена или липсва. Обнови екрана; нищо не е приключено.");
    const std::string week = monday(previous);

    // The closed mark, the emptied setting and the log entry belong to one write; a closed mark
    // alone would leave the till on a week whose current sales come back empty.
    store.atomic_write([&] {
        // OR IGNORE lets a week that already has its row in closed pass without an error.
        store.db.run("INSERT OR IGNORE INTO closed(week) VALUES (?)", week);
        write_week(store, "");
        store.log("close", week, Json(nullptr), Json(week));
    });
    Json out = Json::object();
    out["ok"] = true;
    return out;
}

}  // namespace mealtix::week_views
