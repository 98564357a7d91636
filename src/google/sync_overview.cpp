/*
 * Builds one JSON report from the sales table and the operation maps of several queues. The
 * `*_operations` functions return closures that a caller puts into `Queues`; they touch the store
 * when `snapshot` runs them. `snapshot` loads those maps first, then walks the sales from the
 * newest row back, derives a delivery state for each and folds sales with the same monthly id into
 * one group. After the walk the groups are split into unresolved and resolved, and sorting,
 * counting and paging work on those lists. The table of states supplies both the labels and the
 * ranks that decide which sale represents its group.
 */
#include "google/sync_overview.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "google/connection_file.hpp"
#include "google/operation_timing.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sale_followups.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/store.hpp"

namespace mealtix::sync_overview {

namespace {

using json::text_of;

struct StateInfo {
    const char* state;
    const char* label;
};
// In rank order: a lower rank wins inside a group.
constexpr StateInfo kStates[] = {
    {"conflict", "Нужен е преглед"},
    {"pending", "Чака потвърждение от Google"},
    {"local", "Записана на компютъра · не е изпратена"},
    {"synced", "Записана в Google"},
    {"retired", "Прехвърлянето е приключено без активна Google покупка"},
    {"excluded", "Не се прехвърля · отменен местен запис"},
};

// The position in `kStates` is the rank, so reordering that table changes which sale represents a
// group: "conflict" gives 0 and "synced" gives 3. An unknown state gives 6, one past the end, and
// loses to each known one.
int rank(const std::string& state) {
    for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i)
        if (state == kStates[i].state) return i;
    return static_cast<int>(std::size(kStates));
}

// Folds four queue states into the single overview state "pending". "conflict" is absent because
// `snapshot` tests for it before asking here.
bool in_flight(const std::string& state) {
    return state == "waiting" || state == "dispatched" || state == "pending" || state == "applied";
}

// Takes the overview's derived state, not a queue's raw one: "waiting" or "applied" has already
// become "pending" through `in_flight` by then.
bool unresolved_state(const std::string& state) { return state == "conflict" || state == "pending"; }

// One purchase as the overview needs it; Json only for what is shown.
struct Item {
    // `status` is the sale's own status, while `state` below is its delivery state. `day` is
    // computed from `created`; `week` comes from the table column, not from the body.
    std::string sale_id, status, source, employee, monthly_id, name, class_name, created, day, week;
    std::int64_t cents = 0;
    std::int64_t created_ms = 0;
    std::string kind, operation_id, state, error;
    // Stays null unless a follow-up operation was found for the sale or its monthly id.
    Json followup = nullptr;
};

// `rep` supplies the identity, state and texts shown for the group. `cents` and `status` cover all
// its members, so they are kept beside `rep` and survive when another member replaces it.
struct Group {
    Item rep;
    std::int64_t cents = 0;
    std::string status;
};

// A separate fold from `Group`, because the amounts differ: a monthly sale may count here with its
// original cents, and sales marked missing are left out.
struct Recent {
    std::string sale_id, monthly_id, name, class_name, created;
    std::int64_t created_ms = 0;
    std::string week;
    std::int64_t cents = 0;
    // Starts true as the neutral value of the AND fold in `snapshot`; one sale that is not
    // cancelled turns it false for good.
    bool cancelled = true;
    // Distinct weeks in the order the rows were read, which is newest row first.
    std::vector<std::string> weeks;
};

// The result points into `ops`, so the map must outlive it; `snapshot` keeps its maps as locals
// for that reason. An empty key never matches, so a sale without a monthly id cannot pick up an
// operation stored under empty text.
const Operation* find(const Operations& ops, const std::string& key) {
    if (key.empty()) return nullptr;
    const auto it = ops.find(key);
    return it == ops.end() ? nullptr : &it->second;
}

// Calling an empty `std::function` throws, so an unset queue is turned into an empty map and later
// lookups simply miss.
Operations read(const OperationsOf& of, Store& store) { return of ? of(store) : Operations{}; }

// `status` and `cents` are parameters because the caller passes the group's values, which can
// differ from those in `item`.
Json item_json(const Item& item, const std::string& status, std::int64_t cents, const std::string& device,
               const std::string& till_name) {
    Json out = Json::object();
    out["saleId"] = item.sale_id;
    out["saleStatus"] = status;
    out["deviceId"] = item.source;
    // The configured name belongs to this device alone, so sales from another source get empty
    // text. Without the check for an empty device, a sale with no source would match a missing
    // device id and take the name.
    out["tillName"] = !device.empty() && item.source == device ? till_name : "";
    out["operator"] = item.employee;
    out["operationKind"] = item.kind;
    out["operationId"] = item.operation_id;
    out["name"] = item.name;
    out["className"] = item.class_name;
    out["created"] = item.created;
    out["day"] = item.day;
    out["week"] = item.week;
    out["cents"] = cents;
    out["state"] = item.state;
    out["label"] = label(item.state);
    out["error"] = item.error;
    out["monthlyId"] = item.monthly_id;
    out["followup"] = item.followup;
    return out;
}

std::int64_t instant_ms(const Json& created) { return sale_view::epoch_ms(created); }

}  // namespace

std::string label(const std::string& state) {
    for (const StateInfo& s : kStates)
        if (state == s.state) return s.label;
    return "";
}

// A time with an offset is moved to Sofia before the date is cut: 22:30Z on 6 January is 00:30 on
// the 7th there. Without an offset the date is taken as written.
std::string day(const Json& value) {
    if (!value.is_string()) return "";
    const auto iso = clock::parse_iso(value.get<std::string>());
    if (!iso) return "";
    const auto local = iso->offset ? clock::to_sofia(iso->instant()) : iso->local;
    return clock::format_date(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local)));
}

// Operations are keyed by sale id; `monthly` and `draft` keep their defaults, since those belong
// to follow-ups.
OperationsOf transfer_operations() {
    return [](Store& store) {
        Operations out;
        // Without the table there is nothing to report, and asking first keeps this read from
        // depending on it.
        if (!store.has_table("reserve_transfers")) return out;
        for (const Json& row : reserve::transfers(store))
            out[text_of(row, "sale_id")] = {text_of(row, "id"), text_of(row, "state"), text_of(row, "error")};
        return out;
    };
}

OperationsOf change_operations() {
    return [](Store& store) {
        Operations out;
        // Superseded rows are dropped in SQL, before the map sees them, so one inserted after a
        // live row cannot overwrite it. The rowid order makes the last inserted of the remaining
        // rows win.
        auto q = store.db.prepare(
            "SELECT id, local_id, state, error FROM google_sale_operations WHERE state <> 'superseded' ORDER BY rowid");
        while (q.step()) out[q.text(1)] = {q.text(0), q.text(2), q.text(3)};
        return out;
    };
}

OperationsOf followup_operations() {
    return [](Store& store) {
        Operations out;
        for (const Json& row : sale_followups::rows(store)) {
            const std::string state = text_of(row, "state");
            // Skipping here, before the assignment below, leaves an earlier live row of the same
            // sale in place.
            if (state == "dismissed") continue;
            const Json body = json::parse_or_null(text_of(row, "body"));
            const Json& payload = json::member(body, "payload");
            Json draft = Json::object();
            // The draft gets these three keys in each case, with null for what the payload lacks,
            // so a reader need not test for their presence.
            for (const char* name : {"operation", "days", "prices"})
                draft[name] = payload.is_object() && payload.contains(name) ? payload[name] : Json(nullptr);
            out[text_of(row, "sale_id")] = {text_of(row, "id"), state, text_of(row, "error"), false, std::move(draft)};
        }
        return out;
    };
}

// Superseded rows are included, unlike in `change_operations`: this is a list of identities, not
// of current states.
std::vector<std::string> change_identities(Store& store) {
    std::vector<std::string> out;
    auto q = store.db.prepare("SELECT id FROM google_sale_operations ORDER BY rowid");
    while (q.step()) out.push_back(q.text(0));
    return out;
}

// Works in two passes: first the Google ids named by local coupons, then the sales that carry one
// of them. A coupon naming "rb" finds the sale with id "b" and remoteId "rb", and "b" is returned.
// Input that is not an array counts as empty, and the set removes duplicates as well as sorting.
Json related_purchase_ids(const Json& sales, const Json& plan) {
    std::set<std::string> named;
    const Json& coupons = json::member(plan, "coupons");
    if (coupons.is_array())
        for (const Json& coupon : coupons)
            if (text_of(coupon, "origin") == "local") named.insert(text_of(coupon, "saleId"));
    std::set<std::string> ids;
    if (sales.is_array())
        for (const Json& sale : sales)
            if (named.count(sale_view::google_id(sale)) && !json::is_true(sale, "transferred"))
                ids.insert(text_of(sale, "id"));
    return Json(std::vector<std::string>(ids.begin(), ids.end()));
}

// The whole sales table is walked whatever the offset, because the counts and the grouping need
// every row; the offset merely cuts the resolved list at the end.
Json snapshot(Store& store, const Queues& queues, const Request& request, const google_cache::Status& status,
              const clock::Now& now) {
    const Operations transfers = read(queues.transfers, store);
    const Operations changes = read(queues.changes, store);
    const Operations followups = read(queues.followups, store);
    const Operations monthly_followups = read(queues.monthly_followups, store);
    // The union of all identity sources, used below to decide whether a follow-up may still be
    // dismissed.
    std::set<std::string> sent;
    for (const auto& of : queues.sent_identities)
        for (std::string& id : of(store)) sent.insert(std::move(id));
    // The matcher is built once per call. With no exclusion queue it is an empty function, which
    // tests as false and spares the parse of each body.
    const auto excluded = queues.exclusions ? queues.exclusions(store) : std::function<bool(const Json&)>{};

    const Json config = store.config();
    const std::string device = text_of(config, "device");
    const std::string till_name = text_of(config, "tillName");
    const std::string current_week = text_of(config, "week");
    // Same text format as `day` returns, so a plain string comparison tells whether a sale is from
    // today.
    const std::string today = clock::format_date(clock::sofia_today(now));

    // Each sale's members are read by SQLite so that a year of sales needs no JSON parse
    // here; only an excluded-transfer matcher, when one exists, needs the whole record.
    auto q = store.db.prepare(
        "SELECT id, json_extract(body, '$.status'), json_extract(body, '$.source'), "
        "json_extract(body, '$.employee'), json_extract(body, '$.monthlyId'), "
        "json_extract(body, '$.displayName'), json_extract(body, '$.name'), json_extract(body, '$.grade'), "
        "json_extract(body, '$.letter'), json_extract(body, '$.created'), week, "
        "json_extract(body, '$.total'), json_extract(body, '$.missing'), "
        "json_extract(body, '$.monthlyOriginal.cents'), body FROM sales ORDER BY rowid DESC");
    std::vector<Group> groups;
    // Holds indexes rather than pointers, because `groups` reallocates while it grows. `recent_at`
    // does the same for `recents`.
    std::unordered_map<std::string, std::size_t> group_at;
    std::vector<Recent> recents;
    std::unordered_map<std::string, std::size_t> recent_at;
    std::unordered_set<std::string> asked(request.pending_ids.begin(), request.pending_ids.end()), known_ids;
    while (q.step()) {
        Item item;
        item.sale_id = q.text(0);
        item.source = q.text(2);
        item.monthly_id = q.text(4);
        const Operation* t = find(transfers, item.sale_id);
        const Operation* c = find(changes, item.sale_id);
        const Operation* f = find(followups, item.sale_id);
        // The monthly queue is consulted just when the sale has no follow-up of its own. The
        // condition also assigns `f`, so the code below treats both sources alike.
        const bool monthly_followup = !f && (f = find(monthly_followups, item.monthly_id)) != nullptr;
        const bool google_copy = item.source == "google-snapshot" || item.source == "google-csv";
        // Leaving here keeps an untouched Google copy out of the groups, the sums, the counts and
        // the known pending ids.
        if (google_copy && !t && !c && !f) continue;
        // `json_extract` gives SQL NULL when the member is absent, and such a sale counts as
        // active.
        item.status = q.is_null(1) ? "active" : q.text(1);
        item.employee = q.text(3);
        item.name = q.text(5).empty() ? q.text(6) : q.text(5);
        item.class_name = q.text(7) + q.text(8);
        item.created = q.text(9);
        item.created_ms = instant_ms(item.created);
        item.day = day(Json(item.created));
        item.week = q.text(10);
        item.cents = q.integer(11);

        // SQLite returns JSON booleans as 0 or 1, and NULL when the member is absent, which means
        // not missing.
        const bool missing = !q.is_null(12) && q.integer(12) != 0;
        if (!missing && !google_copy && item.day == today) {
            const std::string key = item.monthly_id.empty() ? item.sale_id : item.monthly_id;
            // `try_emplace` stores the index the new element is about to get. When the key exists
            // it changes nothing and yields the old index.
            auto [at, fresh] = recent_at.try_emplace(key, recents.size());
            if (fresh) {
                Recent r;
                r.sale_id = item.sale_id;
                r.monthly_id = item.monthly_id;
                r.name = item.name;
                r.class_name = item.class_name;
                r.created = item.created;
                r.created_ms = item.created_ms;
                recents.push_back(std::move(r));
            }
            Recent& r = recents[at->second];
            // The original monthly amount replaces the sale's total where present: a member with
            // total 560 and one with original cents 900 add up to 1460.
            r.cents += q.is_null(13) ? item.cents : q.integer(13);
            r.cancelled = r.cancelled && item.status == "cancelled";
            if (std::find(r.weeks.begin(), r.weeks.end(), item.week) == r.weeks.end()) r.weeks.push_back(item.week);
        }

        // The order of the cases is the rule: a synced transfer with an applied change is pending,
        // and a retired transfer stays retired even beside a synced change. A settled follow-up
        // alone does not make a sale synced. The matcher comes after the operations, so the body
        // is parsed just for sales with no transfer or change that nothing above has claimed.
        if ((t && t->state == "conflict") || (c && c->state == "conflict") || (f && f->state == "conflict"))
            item.state = "conflict";
        else if ((t && in_flight(t->state)) || (c && in_flight(c->state)) || (f && in_flight(f->state)))
            item.state = "pending";
        else if (t && t->state == "retired")
            item.state = "retired";
        else if (t || c)
            item.state = "synced";
        else if (excluded && excluded(json::parse_or_null(q.text(14))))
            item.state = "excluded";
        else
            item.state = "local";
        // The first non-empty error wins, with the follow-up before the change and the transfer.
        // The identity below prefers the change, so the error shown may belong to another
        // operation than `operationId`.
        for (const Operation* op : {f, c, t})
            if (op && !op->error.empty()) {
                item.error = op->error;
                break;
            }
        const Operation* named = c ? c : f ? f : t;
        item.kind = c ? "change" : f ? "followup" : t ? "transfer" : "local";
        item.operation_id = named ? named->id : "";
        if (f) {
            item.followup = Json{{"id", f->id},
                                 {"state", f->state},
                                 {"monthly", monthly_followup || f->monthly},
                                 {"canDismiss", (f->state == "waiting" || f->state == "conflict") && !sent.count(f->id)},
                                 {"draft", f->draft}};
        }
        // Recorded after the filter for Google copies, so asking for such a copy does not make it
        // known.
        if (asked.count(item.sale_id)) known_ids.insert(item.sale_id);

        const std::string key = item.monthly_id.empty() ? item.sale_id : item.monthly_id;
        auto [at, fresh] = group_at.try_emplace(key, groups.size());
        if (fresh) {
            groups.push_back({item, item.cents, item.status});
            continue;
        }
        Group& g = groups[at->second];
        g.cents += item.cents;
        // Must run before the next statement, which may move `item` away and replace `rep`. Once
        // the group is partially cancelled nothing resets it.
        if (item.status != g.rep.status) g.status = "partially-cancelled";
        // The comparison is strict, so on equal ranks the sale read first, the newer row, keeps
        // representing the group.
        if (rank(item.state) < rank(g.rep.state)) g.rep = std::move(item);
    }

    Json out = Json::object();
    out["parentOrderFollowups"] = queues.parent_orders ? queues.parent_orders(store) : Json::array();
    Json inbound = Json::object();
    // The snapshot without its sales: a year of them would be parsed for two members.
    const auto copy = google_cache::snapshot_without_sales(store);
    inbound["salesProof"] = copy ? copy->value("salesProof", Json(nullptr)) : Json(nullptr);
    inbound["lastSuccess"] = copy ? copy->value("lastSuccess", Json("")) : Json("");
    inbound["enabled"] = status.enabled;
    inbound["syncing"] = status.syncing;
    inbound["error"] = google_cache::stored_error(store);
    inbound["pollingPaused"] = status.polling_paused;
    inbound["environment"] =
        json::is_true(connection_file::credentials(store), "testOnly") ? "ТЕСТ" : "Работен комплект";
    out["inboundGoogle"] = std::move(inbound);

    // Pointers are fine from here on, since `recents` no longer grows. A group stays if any of its
    // weeks is the current one; with no current week set, all stay.
    std::vector<const Recent*> recent;
    for (const Recent& r : recents)
        if (current_week.empty() || std::find(r.weeks.begin(), r.weeks.end(), current_week) != r.weeks.end())
            recent.push_back(&r);
    // The keys are unique within `recents`, so comparing them on equal times gives a fixed order
    // even though `std::sort` is not stable.
    std::sort(recent.begin(), recent.end(), [](const Recent* a, const Recent* b) {
        if (a->created_ms != b->created_ms) return a->created_ms > b->created_ms;
        const std::string& ka = a->monthly_id.empty() ? a->sale_id : a->monthly_id;
        const std::string& kb = b->monthly_id.empty() ? b->sale_id : b->monthly_id;
        return ka > kb;
    });
    Json recent_out = Json::array();
    for (std::size_t i = 0; i < recent.size() && i < 3; ++i) {
        const Recent& r = *recent[i];
        recent_out.push_back(Json{{"saleId", r.sale_id},
                                  {"monthlyId", r.monthly_id},
                                  {"name", r.name},
                                  {"className", r.class_name},
                                  {"created", r.created},
                                  {"week", r.weeks.empty() ? "" : r.weeks.front()},
                                  {"cents", r.cents},
                                  {"cancelled", r.cancelled},
                                  {"weeks", r.weeks}});
    }
    out["recentSales"] = std::move(recent_out);

    Json known = Json::array();
    // Walks the request rather than the set, so the answer keeps the order in which the ids were
    // asked.
    for (const std::string& id : request.pending_ids)
        if (known_ids.count(id)) known.push_back(id);
    out["knownPendingIds"] = std::move(known);
    out["today"] = today;

    // Sort keys are held beside the JSON value, so comparisons need no lookups in it.
    struct Entry {
        Json value;
        bool conflict;
        std::int64_t created_ms;
        std::string created;
    };
    std::vector<Entry> unresolved;
    std::vector<const Group*> resolved;
    std::int64_t untransferred = 0, recorded = 0;
    for (const Group& g : groups) {
        // Counts groups, not sales, and on any day: four local weeks of one monthly purchase add
        // 1.
        if (g.rep.state == "local") ++untransferred;
        if (g.rep.day == today) ++recorded;
        // Unresolved groups are listed whatever their day; the day filter applies to resolved
        // ones.
        if (unresolved_state(g.rep.state))
            unresolved.push_back({item_json(g.rep, g.status, g.cents, device, till_name), g.rep.state == "conflict",
                                  g.rep.created_ms, g.rep.created});
        else if (request.all_days || g.rep.day == today)
            resolved.push_back(&g);
    }
    for (const auto& of : queues.attention)
        for (Json& entry : of(store)) {
            // Both keys are read before the entry is moved into the list.
            const std::string created = text_of(entry, "created");
            const bool conflict = text_of(entry, "state") == "conflict";
            unresolved.push_back({std::move(entry), conflict, instant_ms(Json(created)), created});
        }
    // Conflicts come first, and within each half the oldest leads, the reverse of the resolved
    // list. On full ties purchases stay ahead of the entries added from the attention queues.
    std::stable_sort(unresolved.begin(), unresolved.end(), [](const Entry& a, const Entry& b) {
        if (a.conflict != b.conflict) return a.conflict;
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.created < b.created;
    });
    std::set<std::string> listed;
    for (const Entry& e : unresolved) listed.insert(text_of(e.value, "operationId"));
    Json unresolved_out = Json::array();
    for (Entry& e : unresolved) unresolved_out.push_back(std::move(e.value));
    // Added after the sort, so these entries stay at the end in their own order. `insert` reports
    // whether the id was new, which also removes repeats among the appended entries themselves.
    for (const auto& of : queues.appended)
        for (Json& entry : of(store))
            if (listed.insert(text_of(entry, "operationId")).second) unresolved_out.push_back(std::move(entry));
    // Counted over the finished list, so refunds and appended entries are included, not just
    // purchases.
    std::int64_t pending = 0, attention = 0;
    for (Json& entry : unresolved_out) {
        const std::string state = text_of(entry, "state");
        pending += state == "pending";
        attention += state == "conflict";
        const std::string id = text_of(entry, "operationId");
        if (id.empty()) continue;
        // The timing keys are the operation identities themselves.
        const Json timing = operation_timing::read(store, id);
        // Timing members overwrite members of the same name in the entry.
        for (auto& [name, value] : timing.items()) entry[name] = value;
    }
    out["untransferredCount"] = untransferred;
    out["counts"] = Json{{"recorded", recorded}, {"pending", pending}, {"attention", attention}};
    out["unresolved"] = std::move(unresolved_out);

    std::stable_sort(resolved.begin(), resolved.end(), [](const Group* a, const Group* b) {
        if (a->rep.created_ms != b->rep.created_ms) return a->rep.created_ms > b->rep.created_ms;
        return a->rep.created > b->rep.created;
    });
    // A negative offset becomes 0 before the cast, which would otherwise turn it into a huge
    // index.
    const std::size_t from = static_cast<std::size_t>(std::max<long long>(0, request.offset));
    Json page = Json::array();
    for (std::size_t i = from; i < resolved.size() && i < from + kPage; ++i)
        page.push_back(item_json(resolved[i]->rep, resolved[i]->status, resolved[i]->cents, device, till_name));
    out["resolved"] = std::move(page);
    // Null marks the last page. With 120 groups and offset 50 the next offset is 100; with 100
    // groups it is null, because 100 is not below 100.
    out["nextOffset"] = from + kPage < resolved.size() ? Json(static_cast<long long>(from + kPage)) : Json(nullptr);
    return out;
}

}  // namespace mealtix::sync_overview
