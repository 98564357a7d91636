/*
 * Turns stored sale records into the page's JSON in two stages. First a Context is filled from the
 * settings, refund sources, events, open Google changes, follow-ups, transfers and row numbers,
 * either for the whole ledger or for a set of sale ids; then sale() shapes each record by looking
 * things up in that Context. Local change histories have to be read before the Google ones,
 * because the latter replace them. Lookups go by the sale's id, except for returned coupons, which
 * go by its Google identity.
 */
#include "ledger/sale_view.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/pupils.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::sale_view {

namespace {

using json::flag;
using json::is_true;
using json::text_of;

using namespace std::chrono;

// Missing keys, texts and booleans count as 0; a fraction is cut toward zero, so 12.9 gives 12.
std::int64_t integer_of(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

// Any value as text: texts as they are, null as empty, the rest in JSON form.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return json::storage(v);
}

// Keeps numbers that stand where a text is expected: a revision of 2 becomes "2". An absent member
// gives an empty text.
std::string member_text(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it == object.end() ? std::string() : as_text(*it);
}

// The last n code points.
std::string suffix(const std::string& s, std::size_t n) {
    const std::size_t length = text::length(s);
    if (length <= n) return s;
    // The length is counted in code points but the cut is made at the byte size of the dropped
    // prefix, so a Cyrillic letter is not split. For "abcdefжз3456" and n = 6, the first 6 of 12
    // code points go and "жз3456" stays.
    return s.substr(text::prefix(s, length - n).size());
}

// Day 1 and "Кюфте" give "1|Кюфте". sale() takes the type back out of this key, so both places
// have to agree on the bar.
std::string unit_key(std::int64_t day, const std::string& type) { return std::to_string(day) + "|" + type; }

// Microseconds since the epoch, for ordering events by their time.
std::int64_t epoch_us(const std::string& text) {
    const auto iso = clock::parse_iso(text);
    // An unreadable time counts as the epoch, so such an event sorts before those of any later
    // date.
    if (!iso) return 0;
    if (iso->offset) return floor<microseconds>(iso->instant().time_since_epoch()).count();
    // Without an offset the text is this computer's local time.
    const auto day = floor<days>(iso->local);
    const year_month_day ymd{day};
    const auto in_day = iso->local - day;
    const auto in_seconds = floor<seconds>(in_day);
    std::tm tm{};
    // mktime counts years from 1900 and months from 0: December 2026 is 126 and 11.
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const long long secs = in_seconds.count();
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    // A negative value lets mktime work out whether summer time holds on that date; 0 would shift
    // summer times by an hour where the clock changes.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime reports failure as -1.
    if (t == static_cast<std::time_t>(-1)) return 0;
    // mktime knows whole seconds only, so the fraction is added back afterwards: .250 adds 250000.
    return static_cast<std::int64_t>(t) * 1'000'000 + (in_day - in_seconds).count();
}

// Files the returned coupons under sale and day and type. A second coupon with the same day and
// type replaces the first, so its cents count once in the refunded sum.
void read_units(const refund_sources::Sources& sources, Context& context) {
    for (const auto& [sale, coupons] : refund_sources::returned(sources, refund_sources::Plans::synced)) {
        auto& units = context.units[sale];
        for (const Json& coupon : coupons) {
            // A coupon without an integer day and a text type cannot form a key and is passed
            // over.
            if (!coupon.is_object() || !coupon.contains("dayIndex") || !coupon["dayIndex"].is_number_integer() ||
                !coupon.contains("type") || !coupon["type"].is_string())
                continue;
            units[unit_key(coupon["dayIndex"].get<std::int64_t>(), coupon["type"].get<std::string>())] = coupon;
        }
        // The lookup above created an entry even if no coupon was usable; without this, such a
        // sale would stay in the map with nothing returned.
        if (units.empty()) context.units.erase(sale);
    }
}

// A change event waiting to be sorted and filed under its sale. at_us and rowid are the sort key,
// and target is the sale id. original_employee is taken from the state before the change;
// has_employee tells an absent name from an empty one.
struct Change {
    std::int64_t at_us;
    std::int64_t rowid;
    std::string target;
    Json entry;
    std::string original_employee;
    bool has_employee;
};

// Appends one Change per usable row. The column numbers follow the order in kChangeColumns, so the
// two have to be altered together.
void read_changes(sql::Statement& q, std::vector<Change>& changes) {
    while (q.step()) {
        const Json before = q.is_null(6) ? Json() : json::parse_or_null(q.text(6));
        const Json after = q.is_null(7) ? Json() : json::parse_or_null(q.text(7));
        // An entry compares two states, so an event lacking either one as an object gives no
        // entry.
        if (!before.is_object() || !after.is_object()) continue;
        const std::string kind = q.text(4);
        const bool cancellation = kind == "cancel";
        const std::int64_t at_us = epoch_us(q.text(2));

        Json entry = Json::object();
        entry["operationId"] = q.text(1);
        // The page gets a monthly cancellation as an update in action, while kind keeps the stored
        // word.
        entry["action"] = kind == "monthly-cancel" ? "update" : kind;
        entry["kind"] = kind;
        // floor, so that times before 1970 keep their order.
        entry["at"] = at_us >= 0 ? at_us / 1000 : -((-at_us + 999) / 1000);
        entry["operator"] = q.text(3);
        entry["week"] = text_of(before, "week");
        entry["beforeDays"] = before.contains("days") ? before["days"] : Json::array();
        // After a cancellation nothing is left of the sale: the days are empty and the cents 0,
        // even if the stored after state still holds a total of 1210.
        entry["afterDays"] = cancellation || !after.contains("days") ? Json::array() : after["days"];
        entry["beforeCents"] = integer_of(before, "total");
        entry["afterCents"] = cancellation ? 0 : integer_of(after, "total");
        entry["beforeName"] = text_of(before, "name");
        entry["afterName"] = text_of(after, "name");
        entry["beforeClass"] = pupils::cls(before);
        entry["afterClass"] = pupils::cls(after);

        const bool has_employee = before.contains("employee") && before["employee"].is_string();
        // The name comes from the before state, not from the event's own employee column, which
        // names who made the change.
        changes.push_back({at_us, q.integer(0), q.text(5), std::move(entry),
                           has_employee ? before["employee"].get<std::string>() : std::string(), has_employee});
    }
}

constexpr const char* kChangeColumns = "SELECT rowid, id, at, employee, kind, target, before, after FROM events ";

// Change entries of every sale, or of the given sale ids only (by the target index).
void read_histories(Store& store, Context& context, const std::set<std::string>* only) {
    std::vector<Change> changes;
    if (only) {
        // The planner would take events_target_kind, whose every event of the years is in
        // the way; the change events have an index of their own.
        const char* const index = store.has_index("events_changes") ? "INDEXED BY events_changes " : "";
        // SQLite refuses a statement whose INDEXED BY index is missing or unusable for the query.
        // The hint therefore goes in only when has_index finds the index, and the WHERE clause has
        // to remain one that the index can serve.
        auto q = store.db.prepare(std::string(kChangeColumns) + index +
                                  "WHERE target = ? AND kind IN ('update', 'cancel', 'monthly-cancel')");
        for (const std::string& id : *only) {
            // The statement is prepared once and run for each id; SQLite accepts new bindings only
            // after a reset.
            q.reset();
            q.bind(1, id);
            read_changes(q, changes);
        }
    } else {
        auto q = store.db.prepare(std::string(kChangeColumns) +
                                  "WHERE kind IN ('update', 'cancel', 'monthly-cancel') ORDER BY rowid");
        read_changes(q, changes);
    }
    // Sorting works on instants because the stored texts may carry different offsets: 10:30+03:00
    // comes before 10:00+02:00, though its text is greater. Equal instants fall back to the order
    // of writing.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
        return a.at_us != b.at_us ? a.at_us < b.at_us : a.rowid < b.rowid;
    });
    for (Change& change : changes) {
        Json& list = context.histories[change.target];
        // Null means the sale's first entry, which after the sort is its earliest change. Only
        // that one may name the original employee, since later before states can already hold a
        // changed name. If it has none, sale() uses the record's own employee.
        if (list.is_null()) {
            list = Json::array();
            if (change.has_employee) context.original_employees[change.target] = change.original_employee;
        }
        list.push_back(std::move(change.entry));
    }

}

// A transferred sale follows the Google copy's history, which replaces the local one.
void adopt_google_history(Context& context, const Json& sale) {
    {
        // An empty Google history is no replacement: the local entries then stay.
        if (!is_true(sale, "transferred") || !sale.contains("changeHistory") || !sale["changeHistory"].is_array() ||
            sale["changeHistory"].empty())
            return;
        const std::string id = text_of(sale, "id");
        const Json& history = sale["changeHistory"];
        // Assigns rather than appends, so this has to run after read_histories(), which would add
        // its local entries to a list already present.
        context.histories[id] = history;
        const std::string first = text_of(history[0], "originalEmployee");
        // Without a name in the first entry, the sale's present employee stands, overriding one
        // found in local events.
        context.original_employees[id] = first.empty() ? text_of(sale, "employee") : first;
    }
}

void read_google_histories(Store& store, Context& context) {
    // The pattern is a rough filter over the stored text and depends on the space after the colon.
    // A match inside a nested object does no harm, as adopt_google_history() tests the parsed
    // record again.
    auto t = store.db.prepare("SELECT body FROM sales WHERE body LIKE '%\"transferred\": true%' ORDER BY rowid");
    while (t.step()) adopt_google_history(context, json::parse_or_null(t.text(0)));
}

// Open changes of every sale, or of the given sale ids only (by the local id index).
void read_google_changes(Store& store, Context& context, const std::set<std::string>* only) {
    // Shared by the whole-ledger and the per-sale query, which select the same columns in the same
    // order.
    const auto read = [&](sql::Statement& q) {
        while (q.step()) {
            Json change = Json::object();
            change["id"] = q.text(0);
            change["state"] = q.text(2);
            change["error"] = q.text(3);
            context.google_changes[q.text(1)] = std::move(change);  // the newest open one wins
        }
    };
    constexpr const char* kOpen =
        "SELECT id, local_id, state, error FROM google_sale_operations WHERE state NOT IN ('synced', 'superseded') ";
    if (!only) {
        // The ascending row order is what makes the last assignment in read the newest operation.
        auto q = store.db.prepare(std::string(kOpen) + "ORDER BY rowid");
        read(q);
        return;
    }
    auto q = store.db.prepare(std::string(kOpen) + "AND local_id = ? ORDER BY rowid");
    for (const std::string& id : *only) {
        q.reset();
        q.bind(1, id);
        read(q);
    }
}

// The newest active follow-up of every sale, or of the given sale ids only (by the sale index).
void read_followups(Store& store, Context& context, const std::set<std::string>* only) {
    // The table may be absent; the map then stays empty and sale() shows null.
    if (!store.has_table("sale_followups")) return;
    const auto read = [&](sql::Statement& q) {
        while (q.step()) {
            Json followup = Json::object();
            followup["id"] = q.text(0);
            followup["state"] = q.text(2);
            followup["error"] = q.text(3);
            context.followups[q.text(1)] = std::move(followup);  // the newest wins
        }
    };
    constexpr const char* kActive =
        "SELECT id, sale_id, state, error FROM sale_followups WHERE state IN ('waiting', 'dispatched', 'conflict') ";
    if (!only) {
        auto q = store.db.prepare(std::string(kActive) + "ORDER BY rowid");
        read(q);
        return;
    }
    // Row order matters here as well: an older follow-up read last would replace the newer one.
    auto q = store.db.prepare(std::string(kActive) + "AND sale_id = ? ORDER BY rowid");
    for (const std::string& id : *only) {
        q.reset();
        q.bind(1, id);
        read(q);
    }
}

}  // namespace

// Returned coupons are filed under this identity. For a sale with id "google-sale:R9" and remoteId
// "R9" the key is "R9".
std::string google_id(const Json& sale) {
    const std::string remote = text_of(sale, "remoteId");
    return remote.empty() ? text_of(sale, "id") : remote;
}

bool returned(const Context& context, const Json& sale, int day, const std::string& type) {
    const auto found = context.units.find(google_id(sale));
    return found != context.units.end() && found->second.count(unit_key(day, type)) > 0;
}

Context units_context(Store& store) { return units_context(refund_sources::read(store)); }

Context units_context(const refund_sources::Sources& sources) {
    Context context;
    read_units(sources, context);
    return context;
}

std::int64_t row_number(Store& store, const std::string& id) {
    const auto rows = sales::row_numbers(store, {id});
    const auto found = rows.find(id);
    // sale() adds 1 to its row numbers, so an absent sale appears there as 0 and the oldest as 1.
    return found == rows.end() ? -1 : found->second;
}

namespace {

// Row numbers count from the oldest row.
void read_rows(Store& store, Context& context, const std::set<std::string>* only) {
    if (only) {
        context.rows = sales::row_numbers(store, *only);
        return;
    }
    std::vector<std::pair<std::int64_t, std::string>> rows;
    auto q = store.db.prepare("SELECT rowid, id FROM sales");
    while (q.step()) rows.emplace_back(q.integer(0), q.text(1));
    // Row ids can have gaps, so the number is the position after sorting: row ids 3, 7 and 9
    // become 0, 1 and 2.
    std::sort(rows.begin(), rows.end());
    std::int64_t n = 0;
    for (auto& [rowid, id] : rows) context.rows[std::move(id)] = n++;
}

// Fills the parts shared by all sale contexts, leaving histories and row numbers to the callers. A
// null only means every sale; null sources means they are read here.
Context base_context(Store& store, const std::set<std::string>* only, const refund_sources::Sources* sources) {
    Context context;
    const Json config = store.config();
    context.device = text_of(config, "device");
    context.till_name = text_of(config, "tillName");
    read_units(sources ? *sources : refund_sources::read(store), context);
    read_google_changes(store, context, only);
    read_followups(store, context, only);
    if (only) {
        context.transfers = reserve::transfer_states(store, *only);
    } else {
        // If a sale has several transfers, the last one in the order of the list stands.
        for (const Json& row : reserve::transfers(store))
            context.transfers[text_of(row, "sale_id")] = text_of(row, "state");
    }
    return context;
}

}  // namespace

Context sale_context(Store& store) {
    Context context = base_context(store, nullptr, nullptr);
    read_histories(store, context, nullptr);
    // Has to follow read_histories(), whose entries it replaces for transferred sales.
    read_google_histories(store, context);
    read_rows(store, context, nullptr);
    return context;
}

namespace {

// Common part of the two narrowed contexts; rows is left empty for the caller to fill. The Google
// histories come from the given records themselves, which spares the search through all sale
// bodies.
Context context_of(Store& store, const Json& sales, const std::set<std::string>& ids,
                   const refund_sources::Sources* sources) {
    Context context = base_context(store, &ids, sources);
    read_histories(store, context, &ids);
    for (const Json& sale : sales) adopt_google_history(context, sale);
    return context;
}

std::set<std::string> ids_of(const Json& sales) {
    // A set, so a sale listed twice is queried once.
    std::set<std::string> ids;
    for (const Json& sale : sales) ids.insert(text_of(sale, "id"));
    return ids;
}

}  // namespace

Context sale_context(Store& store, const Json& sales) {
    const std::set<std::string> ids = ids_of(sales);
    Context context = context_of(store, sales, ids, nullptr);
    read_rows(store, context, &ids);
    return context;
}

Context sale_context(Store& store, const Json& sales, const std::map<std::string, std::int64_t>& rowids,
                     const refund_sources::Sources* sources) {
    Context context = context_of(store, sales, ids_of(sales), sources);
    // Only the numbering uses the given row ids; the other reads still go by the sale ids.
    context.rows = sales::row_numbers(store, rowids);
    return context;
}

std::int64_t epoch_ms(const Json& text) {
    if (!text.is_string() || !clock::parse_iso(text.get<std::string>())) return 0;
    const std::int64_t us = epoch_us(text.get<std::string>());
    // Rounds down also below zero: -1500 microseconds give -2 milliseconds, where plain division
    // would give -1.
    return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

Json project(Store& store, const Json& record) {
    const Json config = store.config();
    return project(text_of(config, "device"), text_of(config, "tillName"), record);
}

// Decides by the first rule that fits: a Google origin, a desktop origin with a device, a source
// equal to this till, else unknown. The result is built anew, so other members of the stored
// origin do not reach the page.
Json project(const std::string& this_device, const std::string& till_name, const Json& record) {
    const auto desktop = [](const std::string& device, const std::string& name) {
        Json out = Json::object();
        out["kind"] = "desktop";
        out["key"] = "device:" + device;
        out["deviceId"] = device;
        out["name"] = name.empty() ? "Устройство " + suffix(device, 6) : name;
        return out;
    };

    const Json origin = record.is_object() ? record.value("originTill", Json()) : Json();
    const std::string kind = text_of(origin, "kind");
    if (origin.is_object() && (kind == "desktop" || kind == "google" || kind == "unknown")) {
        // member_text also takes a numeric device id. The limits of 120 and 80 are code points,
        // not bytes.
        const std::string device = text::prefix(member_text(origin, "deviceId"), 120);
        const std::string name = text::prefix(member_text(origin, "name"), 80);
        if (kind == "google") {
            Json out = Json::object();
            out["kind"] = "google";
            out["key"] = "google";
            out["name"] = "Google приложението";
            return out;
        }
        // A desktop origin without a device, like the kind "unknown", falls through to the source
        // test below.
        if (kind == "desktop" && !device.empty()) return desktop(device, name);
    }

    // With no device set, a record with an empty source would otherwise pass for this till's own.
    if (!this_device.empty() && record.is_object() && record.contains("source") && record["source"] == this_device)
        return desktop(this_device, till_name);

    Json out = Json::object();
    out["kind"] = "unknown";
    out["key"] = "unknown";
    out["name"] = "Няма данни";
    return out;
}

Json sale(Store& store, const Json& record, const Context& context) {
    const std::string id = text_of(record, "id");
    const bool read_only = flag(record, "readOnly");

    // The members come out in the order they are assigned, and the view test compares the whole
    // text, so moving an assignment changes the output.
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(22);  // the view's members, without regrowing
    out["originTill"] = project(context.device, context.till_name, record);
    const auto followup = context.followups.find(id);
    out["followup"] = followup != context.followups.end() ? followup->second : Json();

    const auto transfer = context.transfers.find(id);
    out["transferState"] = transfer != context.transfers.end() ? Json(transfer->second) : Json();

    const auto row = context.rows.find(id);
    // The page counts from 1, and 0 means that the sale has no row in the context.
    out["row"] = (row != context.rows.end() ? row->second : -1) + 1;
    out["saleId"] = id;
    out["monthlyId"] = text_of(record, "monthlyId");
    out["revision"] = member_text(record, "revision");
    out["createdAt"] = epoch_ms(record.is_object() ? record.value("created", Json()) : Json());

    // The context's history goes first, then the one carried by the record, then an empty list, so
    // the page gets an array in each case.
    const auto history = context.histories.find(id);
    if (history != context.histories.end())
        out["changeHistory"] = history->second;
    else if (record.is_object() && record.contains("changeHistory") && record["changeHistory"].is_array())
        out["changeHistory"] = record["changeHistory"];
    else
        out["changeHistory"] = Json::array();

    const auto original = context.original_employees.find(id);
    // An edited sale still shows who first made it, even if the record now names somebody else.
    out["employee"] = original != context.original_employees.end() ? original->second : text_of(record, "employee");

    const auto change = context.google_changes.find(id);
    out["googleChange"] = change != context.google_changes.end() ? change->second : Json();
    out["transferred"] = is_true(record, "transferred");
    out["source"] = text_of(record, "source");
    out["readOnly"] = read_only;
    out["sourceLabel"] = read_only ? "От Google" : "Локална";
    const std::string display = text_of(record, "displayName");
    out["name"] = display.empty() ? text_of(record, "name") : display;
    out["classLetter"] = pupils::cls(record);

    const Json none = Json::array();
    // Both branches are const lvalues, so days refers to the record or to none without copying;
    // none has to outlive it.
    const Json& days = record.is_object() && record.contains("days") && record["days"].is_array() ? record["days"] : none;
    // Counts what was sold: returned coupons are not taken off.
    std::int64_t lunches = 0, snacks = 0;
    for (const Json& day : days) {
        if (!text_of(day, "lunch").empty()) ++lunches;
        if (is_true(day, "snack")) ++snacks;
    }
    out["totalLunch"] = std::to_string(lunches);
    out["totalSnack"] = std::to_string(snacks);
    out["total"] = pupils::euro(integer_of(record, "total"));

    const auto units = context.units.find(google_id(record));
    // Adds up the cents of the returned coupons: 450 and 200 give 650.
    std::int64_t refunded = 0;
    if (units != context.units.end())
        for (const auto& [key, coupon] : units->second) refunded += integer_of(coupon, "cents");
    out["refundedCents"] = refunded;

    Json shown = Json::array();
    // Five days come out even when the record holds fewer; the missing ones have only a name and
    // their returned list.
    for (int i = 0; i < 5; ++i) {
        Json day = Json::object();
        day["name"] = kDayNames[i];
        if (static_cast<std::size_t>(i) < days.size() && days[i].is_object())
            for (const auto& [key, value] : days[i].items()) day[key] = value;
        Json types = Json::array();
        if (units != context.units.end()) {
            // The bar belongs to the prefix: "1|" matches "1|Кюфте" but not a key that begins with
            // "10|". The types follow the map's key order.
            const std::string prefix = std::to_string(i) + "|";
            for (const auto& [key, coupon] : units->second)
                if (key.compare(0, prefix.size(), prefix) == 0) types.push_back(key.substr(prefix.size()));
        }
        // Set after the record's members are copied, so a stored member of this name cannot
        // replace the computed list.
        day["returned"] = std::move(types);
        shown.push_back(std::move(day));
    }
    out["days"] = std::move(shown);
    return out;
}

}  // namespace mealtix::sale_view
