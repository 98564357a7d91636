/*
 * Builds one JSON view of purchases by joining ledger sales with the queue rows that name them,
 * through the callbacks in Queues. snapshot collects seed sales (open queue rows, exclusions,
 * asked ids, today's sales, and a newest-first walk for all days) and hands them to Purchases,
 * which loads the whole purchase group of a seed, derives a state per part and merges the parts
 * into one Group. The groups are then split into an unresolved list and a page of resolved ones,
 * with counts beside them. The record of evaluated group keys ties the steps together: it stops a
 * group from being added twice, and it tells the unsent count which groups to leave out.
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

// The array order below is the merge priority as well as a label table, so moving a row changes
// which part represents a purchase.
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

// The result is the index in kStates: "conflict" gives 0 and "local" gives 2. An unknown state
// gives 6, the array size, and so loses to any listed one.
int rank(const std::string& state) {
    for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i)
        if (state == kStates[i].state) return i;
    return static_cast<int>(std::size(kStates));
}

// Takes the state of a queue row, not of an Item. evaluate folds these four into the single
// overview state "pending".
bool in_flight(const std::string& state) {
    return state == "waiting" || state == "dispatched" || state == "pending" || state == "applied";
}

// Takes an overview state, after evaluate has folded the queue states; a raw "waiting" would give
// false here.
bool unresolved_state(const std::string& state) { return state == "conflict" || state == "pending"; }

// One purchase as the overview needs it; Json only for what is shown.
struct Item {
    std::string sale_id, status, source, employee, monthly_id, name, class_name, created, day, week;
    std::int64_t cents = 0;
    std::int64_t created_ms = 0;
    std::string kind, operation_id, state, error;
    Json followup = nullptr;
};

// One of today's purchases, summed over its parts that were made today. It is built apart from
// Group because it uses original amounts and gathers the weeks of the parts.
struct Recent {
    std::string sale_id, monthly_id, name, class_name, created;
    std::int64_t created_ms = 0;
    std::string week;
    std::int64_t cents = 0;
    // Starts true because the parts are folded in with &&: one part that is not cancelled turns it
    // false for good.
    bool cancelled = true;
    std::vector<std::string> weeks;
};

// An empty key finds nothing, so a sale without a monthly id cannot pick up a monthly follow-up.
// The pointer refers into ops and is valid only while that map lives.
const Operation* find(const Operations& ops, const std::string& key) {
    if (key.empty()) return nullptr;
    const auto it = ops.find(key);
    return it == ops.end() ? nullptr : &it->second;
}

// Status and cents come in separately because they belong to the whole group, while the other
// members describe the part that represents it.
Json item_json(const Item& item, const std::string& status, std::int64_t cents, const std::string& device,
               const std::string& till_name) {
    Json out = Json::object();
    out["saleId"] = item.sale_id;
    out["saleStatus"] = status;
    out["deviceId"] = item.source;
    // The till name is given only for sales whose source is this device. The empty check keeps an
    // unset device from matching a sale with an empty source.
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

// A time with an offset is moved to Sofia before the date is cut off, so the day can differ from
// the one in the text: "2024-01-31T23:30:00Z" is 01:30 in Sofia and gives 2024-02-01. Anything
// that is not a readable time gives empty text.
std::string day(const Json& value) {
    if (!value.is_string()) return "";
    const auto iso = clock::parse_iso(value.get<std::string>());
    if (!iso) return "";
    const auto local = iso->offset ? clock::to_sofia(iso->instant()) : iso->local;
    return clock::format_date(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local)));
}

namespace {

// "state IN (...)" over the open states.
std::string open_in() {
    // The opening bracket at the end of the text marks the first state, which gets no comma: state
    // IN ('conflict', 'waiting', ...). The names are compile-time constants, so they are joined in
    // without binding.
    std::string out = "state IN (";
    for (const char* state : kOpenStates) out += std::string(out.back() == '(' ? "'" : ", '") + state + "'";
    return out + ")";
}

std::vector<std::string> first_column(Store& store, const std::string& sql) {
    std::vector<std::string> out;
    auto q = store.db.prepare(sql);
    while (q.step()) out.push_back(q.text(0));
    return out;
}

}  // namespace

// Both callbacks check for the table on each call, so a store without reserve_transfers yields no
// transfers instead of a failing statement.
Queue transfer_queue() {
    Queue queue;
    queue.open = [](Store& store) {
        if (!store.has_table("reserve_transfers")) return std::vector<std::string>{};
        return first_column(store, "SELECT sale_id FROM reserve_transfers WHERE " + open_in());
    };
    queue.of = [](Store& store, const std::vector<std::string>& keys) {
        Operations out;
        if (keys.empty() || !store.has_table("reserve_transfers")) return out;
        auto q = store.db.prepare("SELECT id, state, error FROM reserve_transfers WHERE sale_id = ?");
        for (const std::string& key : keys) {
            q.reset();
            q.bind(1, key);
            if (q.step()) out[key] = {q.text(0), q.text(1), q.text(2)};
        }
        return out;
    };
    return queue;
}

// Unlike the other two queues this one does not check for its table, so google_sale_operations has
// to exist before either callback runs.
Queue change_queue() {
    Queue queue;
    queue.open = [](Store& store) {
        return first_column(store, "SELECT local_id FROM google_sale_operations WHERE " + open_in());
    };
    queue.of = [](Store& store, const std::vector<std::string>& keys) {
        Operations out;
        // The filter applies before the newest row is picked. With row 5 "synced" and row 9
        // "superseded" for the same sale, row 5 is the answer; with only superseded rows the sale
        // gets no entry.
        auto q = store.db.prepare(
            "SELECT id, state, error FROM google_sale_operations WHERE local_id = ? AND state <> 'superseded' "
            "ORDER BY rowid DESC LIMIT 1");
        for (const std::string& key : keys) {
            q.reset();
            q.bind(1, key);
            if (q.step()) out[key] = {q.text(0), q.text(1), q.text(2)};
        }
        return out;
    };
    return queue;
}

Queue followup_queue() {
    Queue queue;
    queue.open = [](Store& store) {
        if (!store.has_table("sale_followups")) return std::vector<std::string>{};
        return first_column(store, "SELECT sale_id FROM sale_followups WHERE " + open_in());
    };
    queue.of = [](Store& store, const std::vector<std::string>& keys) {
        Operations out;
        if (keys.empty() || !store.has_table("sale_followups")) return out;
        auto q = store.db.prepare(
            "SELECT id, state, error, body FROM sale_followups WHERE sale_id = ? AND state <> 'dismissed' "
            "ORDER BY rowid DESC LIMIT 1");
        for (const std::string& key : keys) {
            q.reset();
            q.bind(1, key);
            if (!q.step()) continue;
            // A body that cannot be parsed does not drop the follow-up: its draft then holds nulls
            // and its state still counts.
            const Json body = json::parse_or_null(q.text(3));
            const Json& payload = json::member(body, "payload");
            // The draft carries all three names whatever the payload holds, with null for an
            // absent one, so a reader need not test for the members.
            Json draft = Json::object();
            for (const char* name : {"operation", "days", "prices"})
                draft[name] = payload.is_object() && payload.contains(name) ? payload[name] : Json(nullptr);
            // The monthly flag stays false here; evaluate reports a follow-up as monthly when it
            // was found under the monthly id.
            out[key] = {q.text(0), q.text(1), q.text(2), false, std::move(draft)};
        }
        return out;
    };
    return queue;
}

// There is no state filter, so the ids of superseded operations are returned too.
std::vector<std::string> change_identities(Store& store) {
    std::vector<std::string> out;
    auto q = store.db.prepare("SELECT id FROM google_sale_operations ORDER BY rowid");
    while (q.step()) out.push_back(q.text(0));
    return out;
}

namespace {

std::int64_t count_of(Store& store, const std::string& sql) {
    auto q = store.db.prepare(sql);
    return q.step() ? q.integer(0) : 0;
}

// The untransferred sales that a transfer or a change names, by group key. Read from
// the queues' rows while they are no more than the groups of untransferred sales (a
// till that sends its sales), else from those sales.
std::map<std::string, std::set<std::string>> covered_parts(Store& store, bool transfers, std::int64_t groups) {
    const std::string change = "c.state <> 'superseded'";
    std::string sql;
    // An upper bound on the rows the first query visits: superseded changes and sales already
    // transferred are counted as well. It only chooses the cheaper query; both branches select the
    // same sales.
    const std::int64_t queued = (transfers ? count_of(store, "SELECT count(*) FROM reserve_transfers") : 0) +
                                count_of(store, "SELECT count(*) FROM google_sale_operations");
    if (queued <= groups) {
        // In SQLite a CROSS JOIN fixes the nesting order, so the short queue table drives and
        // sales are looked up by id. A plain JOIN would let the planner start from sales and lose
        // the point of this branch.
        sql = "SELECT s.id, s.monthly_id FROM google_sale_operations c CROSS JOIN sales s ON s.id = c.local_id "
              "WHERE " + change + " AND s.untransferred = 1";
        if (transfers)
            sql += " UNION SELECT s.id, s.monthly_id FROM reserve_transfers t CROSS JOIN sales s ON s.id = t.sale_id "
                   "WHERE s.untransferred = 1";
    } else {
        // With more queue rows than untransferred groups it is cheaper to go through the
        // untransferred sales and probe the queues for each one.
        sql = "SELECT id, monthly_id FROM sales WHERE untransferred = 1 AND (EXISTS (SELECT 1 FROM "
              "google_sale_operations c WHERE c.local_id = sales.id AND " + change + ")";
        if (transfers) sql += " OR EXISTS (SELECT 1 FROM reserve_transfers t WHERE t.sale_id = sales.id)";
        sql += ")";
    }
    std::map<std::string, std::set<std::string>> out;
    auto q = store.db.prepare(sql);
    while (q.step()) {
        const std::string monthly_id = q.text(1);
        // Must form the key as SaleRow::key does, monthly id first and sale id otherwise, or the
        // lookup in unsent_groups would miss. The set keeps a sale with both a transfer and a
        // change from counting as two parts.
        out[monthly_id.empty() ? q.text(0) : monthly_id].insert(q.text(0));
    }
    return out;
}

}  // namespace

// Example: sales A and B stand alone and monthly purchase M has parts M1 and M2, all
// untransferred, so the count starts at 3. If A is a known key and only M1 has a transfer, A is
// subtracted, M stays because one of its two parts is still uncovered, and the result is 2.
std::int64_t unsent_groups(Store& store, const std::vector<std::string>& known_keys) {
    // Every group with an untransferred part, counted on the index: a sale of its own,
    // or a monthly purchase's parts under their monthly id.
    std::int64_t count = count_of(
        store,
        "SELECT (SELECT count(*) FROM sales WHERE untransferred = 1 AND monthly_id = '') + "
        "(SELECT count(DISTINCT monthly_id) FROM sales WHERE untransferred = 1 AND monthly_id <> '')");
    // Less the groups the caller counts itself, and those whose every untransferred part
    // has a transfer or a change (a transfer row is never deleted, so a sent sale has one).
    const std::set<std::string> known(known_keys.begin(), known_keys.end());
    const auto covered = covered_parts(store, store.has_table("reserve_transfers"), count);
    // Known and covered keys are merged into one set so that a group in both is subtracted once.
    std::set<std::string> keys = known;
    for (const auto& [key, ids] : covered) keys.insert(key);
    // A key may be a monthly id or the id of a stand-alone sale, so both meanings are counted; ?1
    // lets one bind serve them all.
    auto parts = store.db.prepare(
        "SELECT (SELECT count(*) FROM sales WHERE untransferred = 1 AND monthly_id = ?1) + "
        "(SELECT count(*) FROM sales WHERE id = ?1 AND untransferred = 1 AND monthly_id = '')");
    for (const std::string& key : keys) {
        // An empty key would match monthly_id = '' and so count all the stand-alone sales as the
        // parts of one group.
        if (key.empty()) continue;
        parts.reset();
        parts.bind(1, key);
        const std::int64_t untransferred = parts.step() ? parts.integer(0) : 0;
        // Such a group was not in the starting count, so subtracting it would make the total too
        // low. This happens for known keys whose sales are all transferred.
        if (untransferred == 0) continue;
        const auto it = covered.find(key);
        if (known.count(key) || (it != covered.end() && static_cast<std::int64_t>(it->second.size()) == untransferred))
            --count;
    }
    return count;
}

// Works in two passes: the local coupons of the plan give a set of names, then the sales are
// filtered against it. The set makes the result sorted and free of duplicates, and an argument
// that is not an array counts as empty.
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

namespace {

// A sale's members as SQLite extracts them, so that no record is parsed whole.
constexpr const char* kSaleColumns =
    "SELECT rowid, id, json_extract(body, '$.status'), json_extract(body, '$.source'), "
    "json_extract(body, '$.employee'), json_extract(body, '$.monthlyId'), "
    "json_extract(body, '$.displayName'), json_extract(body, '$.name'), json_extract(body, '$.grade'), "
    "json_extract(body, '$.letter'), json_extract(body, '$.created'), week, "
    "json_extract(body, '$.total'), json_extract(body, '$.missing'), "
    "json_extract(body, '$.monthlyOriginal.cents') FROM sales ";

// One part of a purchase, filled by sale_rows from the columns of kSaleColumns.
struct SaleRow {
    std::int64_t rowid = 0;
    std::string id, status, source, employee, monthly_id, name, class_name, created, week;
    std::int64_t total = 0;
    bool missing = false;
    // Kept optional so that an original amount of 0 differs from none at all; the recent sales
    // fall back to total only in the second case.
    std::optional<std::int64_t> original_cents;
    // The purchase group: a monthly purchase's parts share their monthlyId.
    const std::string& key() const { return monthly_id.empty() ? id : monthly_id; }
};

// The column numbers follow the order in kSaleColumns, so a column added there has to be matched
// here.
std::vector<SaleRow> sale_rows(sql::Statement& q, std::size_t limit = SIZE_MAX) {
    std::vector<SaleRow> out;
    // The size is tested before the step. In the other order a full chunk would step onto one more
    // row and drop it, and the all-days walk, which goes on with the same statement, would lose a
    // sale after each chunk.
    while (out.size() < limit && q.step()) {
        SaleRow r;
        r.rowid = q.integer(0);
        r.id = q.text(1);
        r.status = q.is_null(2) ? "active" : q.text(2);
        r.source = q.text(3);
        r.employee = q.text(4);
        r.monthly_id = q.text(5);
        r.name = q.text(6).empty() ? q.text(7) : q.text(6);
        r.class_name = q.text(8) + q.text(9);
        r.created = q.text(10);
        r.week = q.text(11);
        r.total = q.integer(12);
        // SQLite extracts JSON true as 1 and false as 0, and an absent member as NULL, which
        // counts as not missing.
        r.missing = !q.is_null(13) && q.integer(13) != 0;
        if (!q.is_null(14)) r.original_cents = q.integer(14);
        out.push_back(std::move(r));
    }
    return out;
}

// Sales with these sources are listed only when a queue has a row for them, and are left out of
// the recent sales.
bool google_copy(const SaleRow& sale) { return sale.source == "google-snapshot" || sale.source == "google-csv"; }

std::vector<std::string> keys_of(const std::unordered_set<std::string>& set) {
    return std::vector<std::string>(set.begin(), set.end());
}

// A queue whose callback is not set reads as an empty map, so callers need no check of their own.
Operations read(const Queue& queue, Store& store, const std::unordered_set<std::string>& keys) {
    return queue.of && !keys.empty() ? queue.of(store, keys_of(keys)) : Operations{};
}

// rep is the part with the lowest rank and supplies the state, ids and names shown; cents and
// status describe all the listed parts together.
struct Group {
    Item rep;
    std::int64_t cents = 0;
    std::string status;
    std::int64_t first_rowid = 0;  // its place in the ledger's newest-first order
};

// The purchase groups that the view needs, each evaluated whole from its own parts and
// their queue rows, looked up by key.
class Purchases {
public:
    // The store, the queues and the sent set are held by reference and must outlive this object.
    // The exclusions are read once, here.
    Purchases(Store& store, const Queues& queues, const std::set<std::string>& sent)
        : store_(store), queues_(queues), sent_(sent) {
        if (queues.exclusions) {
            Exclusions e = queues.exclusions(store);
            excluded_ids_.insert(e.sale_ids.begin(), e.sale_ids.end());
            excluded_ = std::move(e.matches);
        }
    }

    // The sales with these ids (those that exist).
    std::vector<SaleRow> sales(const std::vector<std::string>& ids) {
        std::vector<SaleRow> out;
        auto q = store_.db.prepare(std::string(kSaleColumns) + "WHERE id = ?");
        for (const std::string& id : ids) {
            q.reset();
            q.bind(1, id);
            for (SaleRow& r : sale_rows(q)) out.push_back(std::move(r));
        }
        return out;
    }

    // Evaluates the groups of these sales and of these group keys, each once.
    void add(const std::vector<SaleRow>& seeds, const std::vector<std::string>& keys = {}) {
        // Keys passed without a sale are taken as monthly ids. A group is built in full on its
        // first call, so later calls that bring another of its parts change nothing.
        std::vector<std::string> fresh;
        std::map<std::string, std::vector<SaleRow>> parts;
        std::unordered_set<std::string> monthly_keys;
        for (const SaleRow& s : seeds) {
            // Marking the key before loading makes several seeds of one monthly purchase lead to a
            // single group.
            if (!evaluated_.insert(s.key()).second) continue;
            fresh.push_back(s.key());
            // A stand-alone sale is complete with the row at hand, while a monthly seed gives only
            // its key: its row is read again with its siblings, so adding it here would count it
            // twice.
            if (s.monthly_id.empty())
                parts[s.key()].push_back(s);  // a purchase of one part
            else
                monthly_keys.insert(s.key());
        }
        for (const std::string& k : keys)
            if (!k.empty() && evaluated_.insert(k).second) {
                fresh.push_back(k);
                monthly_keys.insert(k);
            }
        if (fresh.empty()) return;

        // A monthly purchase's parts share its monthlyId.
        auto monthly = store_.db.prepare(std::string(kSaleColumns) + "WHERE monthly_id = ?");
        // The ids of all fresh groups are gathered first, so each queue is called once for the
        // batch and not once per purchase.
        std::unordered_set<std::string> ids, monthly_ids;
        for (const std::string& k : fresh) {
            std::vector<SaleRow>& list = parts[k];
            if (monthly_keys.count(k)) {
                monthly.reset();
                monthly.bind(1, k);
                for (SaleRow& r : sale_rows(monthly)) list.push_back(std::move(r));
            }
            // Newest row first. This makes first_rowid that of the newest listed part, and lets
            // the newest part represent the group when ranks are equal.
            std::sort(list.begin(), list.end(), [](const SaleRow& a, const SaleRow& b) { return a.rowid > b.rowid; });
            for (const SaleRow& r : list) {
                ids.insert(r.id);
                if (!r.monthly_id.empty()) monthly_ids.insert(r.monthly_id);
            }
        }
        const Operations transfers = read(queues_.transfers, store_, ids);
        const Operations changes = read(queues_.changes, store_, ids);
        const Operations followups = read(queues_.followups, store_, ids);
        const Operations monthly_followups = read(queues_.monthly_followups, store_, monthly_ids);
        for (const std::string& k : fresh) {
            std::optional<Group> group;
            for (const SaleRow& sale : parts[k]) {
                std::optional<Item> item = evaluate(sale, transfers, changes, followups, monthly_followups);
                // A Google copy without a queue row adds nothing. If all the parts are such copies
                // no group is made, yet the key remains in evaluated_.
                if (!item) continue;
                listed_.insert(item->sale_id);
                if (!group) {
                    group = Group{*item, item->cents, item->status, sale.rowid};
                    continue;
                }
                group->cents += item->cents;
                // Comparing with the representative is enough even though it can change: while no
                // part has differed they all share its status, and once one has, nothing resets
                // the group's status. It must run before the next line, which may move the item
                // away.
                if (item->status != group->rep.status) group->status = "partially-cancelled";
                // The strict comparison keeps the earlier part on a tie. Parts of 300 "local", 200
                // "synced" and 500 "conflict" give cents 1000 with the conflict part as
                // representative.
                if (rank(item->state) < rank(group->rep.state)) group->rep = std::move(*item);
            }
            if (group) groups.push_back(std::move(*group));
        }
    }

    // The group keys handled so far, including those that produced no group.
    const std::unordered_set<std::string>& evaluated() const { return evaluated_; }
    std::vector<std::string> excluded_ids() const { return keys_of(excluded_ids_); }
    bool listed(const std::string& sale_id) const { return listed_.count(sale_id) > 0; }

    std::vector<Group> groups;

private:
    std::optional<Item> evaluate(const SaleRow& sale, const Operations& transfers, const Operations& changes,
                                 const Operations& followups, const Operations& monthly_followups) {
        const Operation* t = find(transfers, sale.id);
        const Operation* c = find(changes, sale.id);
        const Operation* f = find(followups, sale.id);
        // A follow-up of the sale itself takes precedence; only without one is the follow-up of
        // its monthly purchase looked up. The flag is true exactly when that second lookup found
        // it.
        const bool monthly_followup = !f && (f = find(monthly_followups, sale.monthly_id)) != nullptr;
        if (google_copy(sale) && !t && !c && !f) return std::nullopt;
        Item item;
        item.sale_id = sale.id;
        item.source = sale.source;
        item.monthly_id = sale.monthly_id;
        item.status = sale.status;
        item.employee = sale.employee;
        item.name = sale.name;
        item.class_name = sale.class_name;
        item.created = sale.created;
        item.created_ms = instant_ms(Json(item.created));
        item.day = day(Json(item.created));
        item.week = sale.week;
        item.cents = sale.total;

        // The order of the tests is the precedence across the three queues: a "synced" transfer
        // with a "waiting" change is "pending". A closed follow-up alone does not make a sale
        // "synced"; that takes a transfer or a change. The exclusion test comes late and checks
        // the id set first, so the full body is read and parsed only for sales that have an
        // exclusion.
        if ((t && t->state == "conflict") || (c && c->state == "conflict") || (f && f->state == "conflict"))
            item.state = "conflict";
        else if ((t && in_flight(t->state)) || (c && in_flight(c->state)) || (f && in_flight(f->state)))
            item.state = "pending";
        else if (t && t->state == "retired")
            item.state = "retired";
        else if (t || c)
            item.state = "synced";
        else if (excluded_ && excluded_ids_.count(sale.id) && excluded_(body(sale.id)))
            item.state = "excluded";
        else
            item.state = "local";
        // The first non-empty error is shown, with the follow-up before the change and the
        // transfer.
        for (const Operation* op : {f, c, t})
            if (op && !op->error.empty()) {
                item.error = op->error;
                break;
            }
        // The id and the kind follow the same order, change, follow-up, transfer, so that they
        // name the same operation.
        const Operation* named = c ? c : f ? f : t;
        item.kind = c ? "change" : f ? "followup" : t ? "transfer" : "local";
        item.operation_id = named ? named->id : "";
        if (f) {
            item.followup = Json{{"id", f->id},
                                 {"state", f->state},
                                 {"monthly", monthly_followup || f->monthly},
                                 {"canDismiss", (f->state == "waiting" || f->state == "conflict") && !sent_.count(f->id)},
                                 {"draft", f->draft}};
        }
        return item;
    }

    // Gives null for an unknown id or an unreadable body, so the exclusion callback has to accept
    // null.
    Json body(const std::string& id) {
        auto q = store_.db.prepare("SELECT body FROM sales WHERE id = ?");
        q.bind(1, id);
        return q.step() ? json::parse_or_null(q.text(0)) : Json(nullptr);
    }

    Store& store_;
    const Queues& queues_;
    const std::set<std::string>& sent_;
    std::unordered_set<std::string> excluded_ids_;
    std::function<bool(const Json&)> excluded_;
    std::unordered_set<std::string> evaluated_, listed_;
};

// The instant from which on every sale still to come in descending `created` order is
// earlier: the text after this one starts with this date or an earlier one, and no offset
// moves a time by a day. Nothing is certain before the first text that starts with a date.
std::optional<std::int64_t> earlier_than(const std::string& created) {
    if (created.size() < 10) return std::nullopt;
    try {
        const auto date = clock::date(std::string_view(created).substr(0, 10));
        // Two days are added because an offset can push the instant past the end of its own date:
        // "2024-03-10T23:59-12:00" is 11 March 11:59 UTC, which is still before the bound of 12
        // March 00:00 UTC.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::sys_days{clock::add_days(date, 2)}.time_since_epoch())
            .count();
    } catch (const std::exception&) {
        // Text that does not start with a date gives no bound instead of ending the whole view
        // with an exception.
        return std::nullopt;
    }
}

// Equal instants are settled by the text and then by the row. A rowid belongs to one group only,
// so the order is total and pages do not shift between requests over the same data.
bool newer(const Group* a, const Group* b) {
    if (a->rep.created_ms != b->rep.created_ms) return a->rep.created_ms > b->rep.created_ms;
    if (a->rep.created != b->rep.created) return a->rep.created > b->rep.created;
    return a->first_rowid > b->first_rowid;
}

std::string date_text(std::chrono::year_month_day d, int days) { return clock::format_date(clock::add_days(d, days)); }

}  // namespace

Json snapshot(Store& store, const Queues& queues, const Request& request, const google_cache::Status& status,
              const clock::Now& now) {
    std::set<std::string> sent;
    for (const auto& of : queues.sent_identities)
        for (std::string& id : of(store)) sent.insert(std::move(id));

    const Json config = store.config();
    const std::string device = text_of(config, "device");
    const std::string till_name = text_of(config, "tillName");
    const std::string current_week = text_of(config, "week");
    const auto today_date = clock::sofia_today(now);
    const std::string today = clock::format_date(today_date);
    // A negative offset is treated as 0; without this the cast would turn it into a huge index.
    const std::size_t from = static_cast<std::size_t>(std::max<long long>(0, request.offset));

    // Only the purchases that can show are read: those of open queue rows (every
    // unresolved one), today's (the day's counts, resolved list and recent sales), the
    // asked ones, and for all days the newest until the page is certain, each found on
    // the derived columns' indexes. The years of closed purchases count only in
    // untransferredCount, counted on an index.
    Purchases purchases(store, queues, sent);
    std::vector<Recent> recents;
    std::int64_t untransferred = 0;
    // The groups and the unsent count complement each other, since the count leaves out the keys
    // evaluated here. Both are therefore read inside the same call.
    store.read_snapshot([&] {
        std::unordered_set<std::string> open_sales;
        std::vector<std::string> open_monthly;
        // The monthly follow-ups are handled apart because their keys are monthly ids, which a
        // lookup by sale id would not find.
        for (const Queue* q : {&queues.transfers, &queues.changes, &queues.followups})
            if (q->open)
                for (std::string& id : q->open(store)) open_sales.insert(std::move(id));
        if (queues.monthly_followups.open) open_monthly = queues.monthly_followups.open(store);
        purchases.add(purchases.sales(keys_of(open_sales)), open_monthly);
        // An excluded sale may still be marked untransferred. Evaluating it puts its key among the
        // known ones, so the unsent count skips it, and its state "excluded" keeps it out of the
        // count of local purchases.
        purchases.add(purchases.sales(purchases.excluded_ids()));
        purchases.add(purchases.sales(request.pending_ids));

        // A time's text starts with its own date, at most two days from the Sofia date.
        auto q = store.db.prepare(std::string(kSaleColumns) + "WHERE created >= ? AND created < ? ORDER BY rowid DESC");
        // The bounds compare as text and are wide on purpose: for today 2024-05-10 they take texts
        // from "2024-05-08" up to, but not including, "2024-05-13". The exact Sofia day is checked
        // on each row afterwards.
        q.bind(1, date_text(today_date, -2));
        q.bind(2, date_text(today_date, 3));
        std::vector<SaleRow> todays;
        for (SaleRow& sale : sale_rows(q))
            if (day(Json(sale.created)) == today) todays.push_back(std::move(sale));
        purchases.add(todays);

        std::unordered_map<std::string, std::size_t> recent_at;
        for (const SaleRow& sale : todays) {
            if (sale.missing || google_copy(sale)) continue;
            // The stored value is the index the new entry is about to get, so a fresh key has to
            // be followed by the push below. Indexes are kept, not pointers, because the vector
            // can move its elements as it grows.
            auto [at, fresh] = recent_at.try_emplace(sale.key(), recents.size());
            if (fresh) {
                Recent r;
                r.sale_id = sale.id;
                r.monthly_id = sale.monthly_id;
                r.name = sale.name;
                r.class_name = sale.class_name;
                r.created = sale.created;
                r.created_ms = instant_ms(Json(sale.created));
                recents.push_back(std::move(r));
            }
            Recent& r = recents[at->second];
            // The original monthly amount wins whenever it is present, even when it is 0.
            r.cents += sale.original_cents ? *sale.original_cents : sale.total;
            r.cancelled = r.cancelled && sale.status == "cancelled";
            if (std::find(r.weeks.begin(), r.weeks.end(), sale.week) == r.weeks.end()) r.weeks.push_back(sale.week);
        }

        if (request.all_days) {
            // Newest `created` first, until enough resolved groups are certainly newer than
            // every sale not yet read.
            const std::size_t wanted = from + kPage + 1;
            auto walk = store.db.prepare(std::string(kSaleColumns) + "ORDER BY created DESC");
            for (;;) {
                constexpr std::size_t kChunk = 100;
                // The same statement goes on from the last row read, so no sale is visited twice.
                const std::vector<SaleRow> chunk = sale_rows(walk, kChunk);
                if (chunk.empty()) break;
                purchases.add(chunk);
                if (chunk.size() < kChunk) break;  // the last sale is read
                const auto bound = earlier_than(chunk.back().created);
                // Without a date at the start nothing can be said about the rows still to come, so
                // reading goes on; at worst the walk ends with the table.
                if (!bound) continue;
                // The floor of 1 keeps groups whose created_ms is 0 or less from ever counting as
                // certain.
                const std::int64_t limit = std::max<std::int64_t>(*bound, 1);
                std::size_t certain = 0;
                // Counted anew after each chunk because the bound moves back in time and lets
                // older groups in. Unresolved groups are left out since they take no place on the
                // page.
                for (const Group& g : purchases.groups)
                    certain += !unresolved_state(g.rep.state) && g.rep.created_ms >= limit;
                if (certain >= wanted) break;
            }
        }
        // The keys evaluated above are passed so that those groups are not counted here; the local
        // ones among them are added further down.
        if (queues.unsent) untransferred = queues.unsent(store, keys_of(purchases.evaluated()));
    });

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

    std::vector<const Recent*> recent;
    // A purchase with parts in several weeks shows if one of them is the current week. With no
    // current week set, all are kept.
    for (const Recent& r : recents)
        if (current_week.empty() || std::find(r.weeks.begin(), r.weeks.end(), current_week) != r.weeks.end())
            recent.push_back(&r);
    std::sort(recent.begin(), recent.end(), [](const Recent* a, const Recent* b) {
        if (a->created_ms != b->created_ms) return a->created_ms > b->created_ms;
        // Purchases with the same instant are ordered by their group key, which keeps the choice
        // of the three shown the same between calls.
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
    // Only ids that produced an item are confirmed; an id with no sale, or a Google copy without a
    // queue row, is left out.
    for (const std::string& id : request.pending_ids)
        if (purchases.listed(id)) known.push_back(id);
    out["knownPendingIds"] = std::move(known);
    out["today"] = today;

    // The sort keys are held beside the JSON so that purchases and the entries of other queues
    // compare alike without lookups in the values.
    struct Entry {
        Json value;
        bool conflict;
        std::int64_t created_ms;
        std::string created;
    };
    std::vector<Entry> unresolved;
    // These point into purchases.groups, so no group may be added from here on.
    std::vector<const Group*> resolved;
    std::int64_t recorded = 0;
    for (const Group& g : purchases.groups) {
        // Adds to the unsent count without overlap, because that count left out all the evaluated
        // keys.
        if (g.rep.state == "local") ++untransferred;
        if (g.rep.day == today) ++recorded;
        // Unresolved purchases are listed whatever their day and whether or not all days were
        // asked for.
        if (unresolved_state(g.rep.state))
            unresolved.push_back({item_json(g.rep, g.status, g.cents, device, till_name), g.rep.state == "conflict",
                                  g.rep.created_ms, g.rep.created});
        else if (request.all_days || g.rep.day == today)
            resolved.push_back(&g);
    }
    for (const auto& of : queues.attention)
        for (Json& entry : of(store)) {
            // Both texts are taken out before the entry is moved into the list, which would leave
            // nothing to read.
            const std::string created = text_of(entry, "created");
            const bool conflict = text_of(entry, "state") == "conflict";
            unresolved.push_back({std::move(entry), conflict, instant_ms(Json(created)), created});
        }
    // Conflicts come first, then the oldest, the reverse of the resolved page. The stable sort
    // leaves purchases ahead of other queues' entries when all keys are equal.
    std::stable_sort(unresolved.begin(), unresolved.end(), [](const Entry& a, const Entry& b) {
        if (a.conflict != b.conflict) return a.conflict;
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.created < b.created;
    });
    // The ids must be collected before the loop below moves the values out.
    std::set<std::string> listed;
    for (const Entry& e : unresolved) listed.insert(text_of(e.value, "operationId"));
    Json unresolved_out = Json::array();
    for (Entry& e : unresolved) unresolved_out.push_back(std::move(e.value));
    for (const auto& of : queues.appended)
        for (Json& entry : of(store))
            if (listed.insert(text_of(entry, "operationId")).second) unresolved_out.push_back(std::move(entry));
    // Counted over the finished list, so entries from the attention and appended queues are
    // included, not just purchases.
    std::int64_t pending = 0, attention = 0;
    for (Json& entry : unresolved_out) {
        const std::string state = text_of(entry, "state");
        pending += state == "pending";
        attention += state == "conflict";
        const std::string id = text_of(entry, "operationId");
        if (id.empty()) continue;
        // The timing keys are the operation identities themselves.
        const Json timing = operation_timing::read(store, id);
        // The timing members are merged into the entry itself and replace members of the same
        // name.
        for (auto& [name, value] : timing.items()) entry[name] = value;
    }
    out["untransferredCount"] = untransferred;
    out["counts"] = Json{{"recorded", recorded}, {"pending", pending}, {"attention", attention}};
    out["unresolved"] = std::move(unresolved_out);

    // For all days this may be only part of the resolved purchases, but the ones the walk counted
    // as certain sort ahead of any sale not read, so the requested page is final.
    std::sort(resolved.begin(), resolved.end(), newer);
    Json page = Json::array();
    // An offset past the end gives an empty page, and nextOffset is then null.
    for (std::size_t i = from; i < resolved.size() && i < from + kPage; ++i)
        page.push_back(item_json(resolved[i]->rep, resolved[i]->status, resolved[i]->cents, device, till_name));
    out["resolved"] = std::move(page);
    // With 120 resolved purchases, offset 50 returns entries 50 to 99 and a next offset of 100;
    // offset 100 returns the last 20 and null.
    out["nextOffset"] = from + kPage < resolved.size() ? Json(static_cast<long long>(from + kPage)) : Json(nullptr);
    return out;
}

}  // namespace mealtix::sync_overview
