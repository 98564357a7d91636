/*
 * Builds two JSON views from the stored sales: one pupil's coupons, and the cancelled sales of the
 * whole ledger. history resolves the pupil first, lets purchases flatten that pupil's sales into
 * one row per coupon, then adds the checks of the pupil's return requests. app_history starts from
 * the return view and appends the cancelled sales, joining each by sale id with its latest cancel
 * event and its change history. Both read the store through the bridge context, while purchases
 * works only on the sales and context handed to it.
 */
#include "bridge/purchase_history.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/history_dates.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::purchase_history {

namespace {

using json::flag;
using json::member;
using json::text_of;

// The total in cents: 450 stays 450, a float such as 450.9 is cut to 450, and a total that is
// absent or not a number counts as 0.
std::int64_t cents_of(const Json& sale) {
    const Json& v = member(sale, "total");
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

// The page's codes of the special lunches; other menus keep their names.
std::string ui_type(const std::string& menu) {
    if (menu == "Пържола") return "П";
    if (menu == "Кюфте") return "КФ";
    if (menu == "Кебапче") return "КБ";
    return menu;
}

// An absent or empty displayName falls back to name.
std::string display_name(const Json& sale) {
    const std::string shown = text_of(sale, "displayName");
    return shown.empty() ? text_of(sale, "name") : shown;
}

// "date|type" of every returned coupon of the sale.
std::set<std::string> returned_coupons(const sale_view::Context& context, const Json& sale) {
    // The context files returned units under the sale's Google identity, not its local id. Types
    // go in as full menu names, so a lookup must use the menu before ui_type shortens it.
    std::set<std::string> out;
    const auto found = context.units.find(sale_view::google_id(sale));
    if (found == context.units.end()) return out;
    for (const auto& [key, coupon] : found->second) out.insert(text_of(coupon, "date") + "|" + text_of(coupon, "type"));
    return out;
}

// The time stays as the text stored in the event, since app_history hands it on for dating the
// cancellation.
struct LastCancel {
    std::string at;
    std::string employee;
};

// Sale id -> its latest cancel event, latest by the event's time, then by writing.
std::map<std::string, LastCancel> last_cancels(Store& store) {
    // Ordering uses epoch milliseconds because stamps with different UTC offsets don't sort by
    // time as text; rowid settles equal times in writing order.
    struct Row {
        std::int64_t at_ms;
        std::int64_t rowid;
        std::string at;
        std::string employee;
        std::string target;
    };
    std::vector<Row> rows;
    auto q = store.db.prepare("SELECT rowid, at, employee, target FROM events WHERE kind = 'cancel'");
    while (q.step()) {
        std::string at = q.text(1);
        // Must run before the row is built, because building it moves the text out of at.
        const std::int64_t ms = sale_view::epoch_ms(Json(at));
        rows.push_back({ms, q.integer(0), std::move(at), q.text(2), q.text(3)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.at_ms != b.at_ms ? a.at_ms < b.at_ms : a.rowid < b.rowid;
    });
    std::map<std::string, LastCancel> out;
    // Rows run from oldest to latest, so each assignment replaces an earlier cancel of the same
    // target and the latest one remains.
    for (Row& row : rows) out[row.target] = {std::move(row.at), std::move(row.employee)};
    return out;
}

// Types remain full menu names here, unlike the short codes in purchases. With a week the coupons
// carry dates; without one they carry weekday names.
Json coupons_of(const Json& sale) {
    Json out = Json::array();
    if (!text_of(sale, "week").empty()) {
        for (const auto& [date, type] : sales::items(sale)) out.push_back(Json{{"date", date}, {"type", type}});
        return out;
    }
    // A Google copy without a week names its days by weekday.
    const Json& days = member(sale, "days");
    if (!days.is_array()) return out;
    // A shorter days array is accepted, and entries after the fifth are ignored, which keeps the
    // index to the five school days.
    for (std::size_t i = 0; i < days.size() && i < 5; ++i) {
        const std::string lunch = text_of(days[i], "lunch");
        if (!lunch.empty()) out.push_back(Json{{"date", sale_view::kDayNames[i]}, {"type", lunch}});
        // Only a JSON true counts as a snack; a missing flag or a number doesn't. The snack
        // follows the lunch of its day.
        if (member(days[i], "snack") == true)
            out.push_back(Json{{"date", sale_view::kDayNames[i]}, {"type", sales::kSnack}});
    }
    return out;
}

}  // namespace

// Status, total, prices and employee belong to the whole sale and repeat on each of its coupons: a
// 1010-cent sale with three coupons gives three rows that each show "10,10 €". Adding up the rows
// would therefore count a sale several times.
Json purchases(const Json& sales, const sale_view::Context& context) {
    std::vector<std::pair<std::string, Json>> rows;
    for (const Json& sale : sales) {
        const std::set<std::string> returned = returned_coupons(context, sale);
        const std::string status = Store::active(sale) ? "OK" : "ОТМЕНЕНА";
        const std::string total = pupils::euro(cents_of(sale));
        for (const auto& [date, menu] : sales::items(sale)) {
            Json entry = Json::object();
            entry["saleId"] = member(sale, "id");
            entry["date"] = date;
            entry["type"] = ui_type(menu);
            entry["status"] = status;
            // Compares the full menu name, as the set holds it; the shortened "П" would not match
            // a returned "Пържола".
            entry["returned"] = returned.count(date + "|" + menu) > 0;
            entry["total"] = total;
            entry["prices"] = member(sale, "prices");
            entry["employee"] = member(sale, "employee");
            rows.emplace_back(date, std::move(entry));
        }
    }
    // Dates written year first compare correctly as text, so "2026-12-16" comes before
    // "2026-12-08". Stability is what keeps sales and their coupons in the given order within one
    // date.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
}

Json history(rpc::Context& bridge, const Json& name, const Json& letter) {
    Store& store = bridge.store;
    const Json pupil = pupils::resolve(store, name, letter, false);
    Json out = Json::object();
    out["ok"] = true;
    // No match is still a successful answer, with empty lists but without student, undated or
    // coverage.
    if (pupil.is_null()) {
        out["unknown"] = true;
        out["purchases"] = Json::array();
        out["checks"] = Json::array();
        return out;
    }
    const std::string id = pupil["id"].get<std::string>();
    out["student"] = Json{{"id", id}, {"name", pupil["name"]}, {"classLetter", pupils::cls(pupil)}};
    out["undated"] = false;

    // Only the returned coupons of the sale context are shown here.
    Json entries = purchases(store.sales(id), sale_view::units_context(store));
    // The rows are sorted newest first, so the last one holds the oldest date. It has to be read
    // before entries is moved away below, and an empty history gives an empty text because back()
    // needs at least one row.
    out["coverage"] = entries.empty() ? Json("") : entries.back()["date"];
    out["purchases"] = std::move(entries);

    Json checks = Json::array();
    for (const Json& request : store.requests()) {
        if (text_of(request, "student") != id) continue;
        Json entry = Json::object();
        entry["requestId"] = member(request, "id");
        entry["checks"] = refund_requests::purchase_checks(bridge, request);
        checks.push_back(std::move(entry));
    }
    out["checks"] = std::move(checks);
    return out;
}

// Reads the cache itself; a caller that already holds one uses the other overload and saves the
// second read.
Json app_history(rpc::Context& bridge) { return app_history(bridge, refund_requests::read_cache(bridge.store)); }

Json app_history(rpc::Context& bridge, const Json& cache) {
    Store& store = bridge.store;
    Json out = refund_requests::return_view(bridge);
    // Anything but an object is replaced, so that the named members below can be set.
    if (!out.is_object()) out = Json::object();

    const std::map<std::string, LastCancel> cancels = last_cancels(store);

    // The rows of sales() (newest first), but only those whose text can hold a
    // cancellation: a school year has thousands of sales and few are cancelled, and
    // reading a body costs far more than the text test.
    Json sales = Json::array();
    // The text test is only a first sieve: the word may stand elsewhere in a body, so the parsed
    // status decides below. Descending rowid puts the newest sale first.
    auto q = store.db.prepare("SELECT body FROM sales WHERE instr(body, 'cancelled') > 0 ORDER BY rowid DESC");
    while (q.step()) {
        Json sale = json::parse(q.text(0));
        if (text_of(sale, "status") != "cancelled" || flag(sale, "missing")) continue;
        sales.push_back(std::move(sale));
    }
    // The context of the cancelled sales only, not of every change of the year.
    const sale_view::Context context = sale_view::sale_context(store, sales);

    Json cancelled = Json::array();
    for (const Json& sale : sales) {
        const std::string id = text_of(sale, "id");
        const auto history = context.histories.find(id);
        const auto cancel = cancels.find(id);
        // Null when no cancel event targets the sale, which tells the date lookup that there is no
        // local event.
        const Json local_event =
            cancel != cancels.end() ? Json{{"at", cancel->second.at}, {"employee", cancel->second.employee}} : Json();

        // The history from the context takes precedence, then an array kept in the sale itself,
        // then an empty array. The array test also guarantees that the member exists before the
        // const lookup reads it.
        Json entry = Json::object();
        if (history != context.histories.end())
            entry["changeHistory"] = history->second;
        else if (member(sale, "changeHistory").is_array())
            entry["changeHistory"] = sale["changeHistory"];
        else
            entry["changeHistory"] = Json::array();
        entry["saleId"] = id;
        entry["student"] = display_name(sale);
        entry["className"] = pupils::cls(sale);
        entry["createdAt"] = text_of(sale, "created");
        entry["cancelledAt"] = history_dates::cancellation_date(
            sale, local_event, history != context.histories.end() ? history->second : Json());
        // The employee of the latest cancel event comes first; a sale without such an event shows
        // the employee recorded on the sale.
        entry["operator"] = cancel != cancels.end() ? cancel->second.employee : text_of(sale, "employee");
        entry["amount"] = pupils::euro(cents_of(sale));
        entry["cents"] = cents_of(sale);
        entry["coupons"] = coupons_of(sale);
        entry["week"] = text_of(sale, "week");
        entry["sourceLabel"] = flag(sale, "readOnly") ? "Копие от Google" : "Локална продажба";
        cancelled.push_back(std::move(entry));
    }
    out["cancelledSales"] = std::move(cancelled);

    std::string label = kSourceLabel;
    // Without a recorded success the label stays plain, with no Google part.
    const std::string last = text_of(cache, "lastSuccess");
    if (!last.empty()) label += " · Google: " + last;
    out["sourceLabel"] = label;
    return out;
}

}  // namespace mealtix::purchase_history
