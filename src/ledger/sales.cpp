/*
 * Turns requests from the till into sale records and keeps each record's JSON body, its row and
 * the change log in step. A save or a cancellation reads the stored record, checks it against the
 * request's revision and confirmed money difference, asks the refund guard, and then writes the
 * row and the log entry in one transaction. All row writes go through insert_row and update_row,
 * which compute the derived columns from the same body text. The position of a sale in the list
 * follows its rowid, so replacing a row moves it while updating it in place does not; row_numbers
 * turns rowids into positions by means of per-block row counts.
 */
#include "ledger/sales.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sale_columns.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::sales {

namespace {

using json::flag;
using json::text_of;
using json::truthy;

// Menu text of an old return that stands for whichever of the special lunches the pupil had that
// day; the guard at the end of the file matches it by date.
const std::string kSpecialGroup = "Специално меню";
const std::set<std::string> kSpecialLunches = {"Пържола", "Кюфте", "Кебапче"};

bool same(const Json& a, const Json& b) { return json::same_unordered(a, b); }

// Reads an amount leniently: a float is cut toward zero (360.9 gives 360), and text, null or any
// other type gives 0.
std::int64_t cents(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

// The sale id named by a request: absent, null and empty all mean a new sale.
std::optional<std::string> given_id(const Json& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return std::nullopt;
    // A wrong type is refused rather than taken as absent, since absent means a new sale and a
    // mistyped change would then be saved as a second one.
    if (!data[key].is_string()) throw InputError("Невалиден номер на продажба.");
    std::string id = data[key].get<std::string>();
    if (id.empty()) return std::nullopt;
    return id;
}

// Accepts 32 hex digits of either case; dashes are skipped wherever they stand, so the dashed and
// the plain form both pass.
bool is_uuid_text(const std::string& id) {
    std::size_t digits = 0;
    for (char c : id) {
        if (c == '-') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
    }
    return digits == 32;
}

// Returns null for an unknown pupil. A save copies these fields into its record, so the sale keeps
// the name and class as they were at that moment.
Json pupil(Store& store, const std::string& id) {
    auto q = store.db.prepare("SELECT id, name, grade, letter FROM students WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return nullptr;
    Json p = Json::object();
    p["id"] = q.text(0);
    p["name"] = q.text(1);
    p["grade"] = q.integer(2);
    p["letter"] = q.text(3);
    return p;
}

// Adds up the chosen coupons. The days must have passed check_days, as lunch and snack are read
// here without a type test. A kind without a price adds 0. With a lunch at 360 and a snack at 200,
// one day with both gives 560.
std::int64_t total_of(const Json& days, const Json& prices) {
    auto price = [&](const std::string& kind) -> std::int64_t {
        return prices.is_object() && prices.contains(kind) ? cents(prices[kind]) : 0;
    };
    std::int64_t total = 0;
    for (const Json& day : days) {
        const std::string lunch = day["lunch"].get<std::string>();
        if (!lunch.empty()) total += price(lunch);
        if (day["snack"].get<bool>()) total += price(kSnack);
    }
    return total;
}

// Gives the week column a text even when the record has no week or a null one.
std::string week_of(const Json& record) {
    const Json& week = json::member(record, "week");
    return week.is_string() ? week.get<std::string>() : "";
}

}  // namespace

// Five empty days pass this check, because the empty lunch is an allowed value; save_sale refuses
// them later by their zero total.
void check_days(const Json& days) {
    if (!days.is_array() || days.size() != 5) throw RuleError("Невалидни дни");
    for (const Json& day : days) {
        // The order of the tests matters: each presence and type test stands before the read that
        // relies on it, so malformed input ends in the refusal below and not in a JSON exception.
        const bool valid = day.is_object() && day.contains("lunch") && day["lunch"].is_string() &&
                           std::find(kLunches.begin(), kLunches.end(), day["lunch"].get<std::string>()) !=
                               kLunches.end() &&
                           day.contains("snack") && day["snack"].is_boolean();
        if (!valid) throw RuleError("Невалидно меню");
    }
}

Json find(Store& store, const std::string& id) {
    auto q = store.db.prepare("SELECT body FROM sales WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return nullptr;
    return json::parse(q.text(0));
}

bool same_fields(const Json& a, const Json& b) { return same(a, b); }

// The LIKE pattern is a cheap first sieve that relies on the storage form's single space after the
// colon; a body spaced otherwise would be missed. It may also match text elsewhere in a body, so
// json_extract on the top-level source has the final say.
std::map<std::string, StoredCopy> copies(Store& store) {
    std::map<std::string, StoredCopy> out;
    auto q = store.db.prepare(
        "SELECT id, revision, body FROM sales "
        // Bodies are written in the storage form: the text test passes over the local
        // sales without parsing them.
        "WHERE body LIKE '%\"source\": \"google-%' "
        "AND json_extract(body, '$.source') IN ('google-snapshot', 'google-csv')");
    while (q.step()) out.emplace(q.text(0), StoredCopy{q.integer(1), q.text(2)});
    return out;
}

// Tries the update first and inserts only when no row had the id. Both steps share a transaction,
// and the update keeps the rowid, hence the place in the list.
void write_copy(Store& store, const Json& record, const std::string& body) {
    store.atomic_write([&] {
        if (!update_row(store, record, {.student = true, .week = true, .revision = true}, body))
            insert_row(store, record, body);
    });
}

void insert_row(Store& store, const Json& record, const std::string& given_body) {
    // Built once, since the column list does not change. The body is parameter ?4 both as the
    // stored text and inside the derived expressions, so one bound value feeds them all.
    static const std::string sql = "INSERT INTO sales(id, student, week, body, revision, " + sale_columns::names() +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, " + sale_columns::values("?4") + ")";
    const std::string body = given_body.empty() ? json::storage(record) : given_body;
    store.db.run(sql, record["id"].get<std::string>(), record["student"].get<std::string>(), week_of(record), body,
                 record["revision"].get<std::int64_t>());
}

// The SQL grows with the columns asked for, but each value keeps its fixed parameter number. With
// revision alone the statement holds ?1, ?4 and ?5, and binding by number still reaches the right
// places; do not renumber them or switch to plain question marks.
bool update_row(Store& store, const Json& record, RowColumns also, const std::string& given_body) {
    std::string sql = "UPDATE sales SET body = ?1, " + sale_columns::assignments("?1");
    if (also.student) sql += ", student = ?2";
    if (also.week) sql += ", week = ?3";
    if (also.revision) sql += ", revision = ?4";
    sql += " WHERE id = ?5";
    auto q = store.db.prepare(sql);
    q.bind(1, given_body.empty() ? json::storage(record) : given_body);
    if (also.student) q.bind(2, record["student"].get<std::string>());
    if (also.week) q.bind(3, week_of(record));
    if (also.revision) q.bind(4, record["revision"].get<std::int64_t>());
    q.bind(5, record["id"].get<std::string>());
    q.run();
    // SQLite counts a matched row as changed even when its values stay equal, so false means that
    // the id has no row.
    return store.db.changes() > 0;
}

// Looks up the rowids with one reused statement, then hands over to the overload below. An id
// without a row gets no entry, so callers must not expect one for every id.
std::map<std::string, std::int64_t> row_numbers(Store& store, const std::set<std::string>& ids) {
    std::map<std::string, std::int64_t> rowids;
    auto q = store.db.prepare("SELECT rowid FROM sales WHERE id = ?");
    for (const std::string& id : ids) {
        q.reset();
        q.bind(1, id);
        if (q.step()) rowids[id] = q.integer(0);
    }
    return row_numbers(store, rowids);
}

// A position is the number of rows in earlier blocks plus the rows before it in its own. Rowid 300
// lies in block 300 / 128 = 2; if blocks 0 and 1 hold 120 and 128 rows, and block 2 holds rowids
// 256, 260 and 300, the result is 248 + 2 = 250.
std::map<std::string, std::int64_t> row_numbers(Store& store, const std::map<std::string, std::int64_t>& rowids) {
    std::map<std::string, std::int64_t> out;
    if (rowids.empty()) return out;

    if (!store.has_table("sales_row_blocks")) {
        // Only a ledger restored on this connection from an older till lacks the blocks;
        // the next connection adds them.
        auto q = store.db.prepare("SELECT count(*) FROM sales WHERE rowid < ?");
        // Counts from the start of the table for each sale, so the cost grows with the ledger; the
        // result is the same numbering as below.
        for (const auto& [id, rowid] : rowids) {
            q.reset();
            q.bind(1, rowid);
            q.step();
            out[id] = q.integer(0);
        }
        return out;
    }

    // Block of each sale (the trigger's rowid / kBlock), and the rows before each block.
    constexpr std::int64_t kBlock = 128;
    std::map<std::int64_t, std::int64_t> before;
    for (const auto& [id, rowid] : rowids) before[rowid / kBlock] = 0;
    // The map is ordered and not empty here, so its ends are the lowest and highest block needed,
    // and several sales of one block share a single entry.
    const std::int64_t first = before.begin()->first;
    const std::int64_t last = before.rbegin()->first;
    std::int64_t running = 0;
    {
        // Starts the running count with all the rows below the first block; coalesce gives 0 when
        // there are none.
        auto q = store.db.prepare("SELECT coalesce(sum(rows), 0) FROM sales_row_blocks WHERE block < ?");
        q.bind(1, first);
        q.step();
        running = q.integer(0);
    }
    {
        auto q = store.db.prepare(
            "SELECT block, rows FROM sales_row_blocks WHERE block >= ? AND block <= ? ORDER BY block");
        q.bind(1, first);
        q.bind(2, last);
        while (q.step()) {
            const std::int64_t block = q.integer(0);
            // The count is stored before this block's own rows are added, as it must cover earlier
            // blocks only. Blocks between the wanted ones still add to it.
            if (auto it = before.find(block); it != before.end()) it->second = running;
            running += q.integer(1);
        }
    }
    // Inside its block a sale counts the rows before it.
    std::map<std::int64_t, std::vector<std::int64_t>> inside;
    // A half-open range: block 2 reads rowids from 256 up to but not including 384, so
    // neighbouring blocks do not overlap.
    auto q = store.db.prepare("SELECT rowid FROM sales WHERE rowid >= ? AND rowid < ? ORDER BY rowid");
    for (auto& [block, rows_before] : before) {
        q.reset();
        q.bind(1, block * kBlock);
        q.bind(2, (block + 1) * kBlock);
        std::vector<std::int64_t>& list = inside[block];
        while (q.step()) list.push_back(q.integer(0));
    }
    for (const auto& [id, rowid] : rowids) {
        const std::vector<std::int64_t>& list = inside[rowid / kBlock];
        // The list is sorted by rowid, so lower_bound finds how many rows of the block come before
        // this one.
        out[id] = before[rowid / kBlock] + (std::lower_bound(list.begin(), list.end(), rowid) - list.begin());
    }
    return out;
}

Json save_sale(Store& store, const Json& data) {
    if (!data.is_object()) throw InputError("Невалидни данни за продажба.");
    // The stored sale is read, checked and replaced inside one transaction, so the revision that
    // was compared is still the one being replaced.
    return store.atomic_write([&]() -> Json {
        const std::string employee = store.employee();
        const Json config = store.config();

        // The week comes from the settings and not from the request, so a sale lands in the active
        // week whatever the page sent.
        const std::string week = monday(text_of(config, "week"));
        if (store.is_closed(week)) throw RuleError("Седмицата е приключена");

        // Makes a retry harmless: when newId is already stored with the same student and days, the
        // stored record is returned and nothing is written or logged. The same id with other data
        // is refused, since it would hide a different sale.
        const std::optional<std::string> new_id = given_id(data, "newId");
        if (new_id) {
            const Json stored = find(store, *new_id);
            if (!stored.is_null()) {
                const bool repeat = data.contains("student") && stored.contains("student") &&
                                    same(data["student"], stored["student"]) && data.contains("days") &&
                                    stored.contains("days") && same(data["days"], stored["days"]);
                if (repeat) return stored;
                throw RuleError("Повторен ID с различни данни");
            }
            // The form is tested after the lookup, so a repeat of a stored id is answered whatever
            // that id looks like.
            if (!is_uuid_text(*new_id)) throw RuleError("Невалиден номер на продажба.");
        }

        const std::optional<std::string> id = given_id(data, "id");
        const Json before = id ? find(store, *id) : Json(nullptr);
        // Monthly and read-only sales are tested before the revision, so the user is told why the
        // sale cannot be edited instead of being told that it changed.
        if (before.is_object() && before.contains("monthlyId"))
            throw RuleError("За месечна покупка използвай връщане на купони.");
        if (before.is_object() && flag(before, "readOnly"))
            throw RuleError("Google копието е само за преглед.");
        if (id && before.is_null()) throw RuleError("Поръчката не е намерена");
        if (!before.is_null()) {
            // The sale must belong to the active week, still be active and carry the revision the
            // page saw. A page showing revision 1 of a sale now at 2 is refused and cannot
            // overwrite the newer change.
            const bool current = text_of(before, "week") == week && Store::active(before) &&
                                 data.contains("revision") && before.contains("revision") &&
                                 same(before["revision"], data["revision"]);
            if (!current) throw RuleError("Поръчката е променена, отменена или архивирана");
        }

        const Json student = data.contains("student") && data["student"].is_string()
                                 ? pupil(store, data["student"].get<std::string>())
                                 : Json(nullptr);
        // A pupil of grade 2 is accepted only while the `second` setting is true; otherwise the
        // answer is the same as for an unknown pupil.
        if (student.is_null() || (student["grade"] == 2 && config.value("second", Json(false)) != true))
            throw RuleError("Изберете ученик");

        const Json days = data.contains("days") ? data["days"] : Json(nullptr);
        check_days(days);

        // A change keeps the prices of its first save unless asked to reprice.
        const bool keep = !before.is_null() && before.contains("prices") && before["prices"].is_object() &&
                          !before["prices"].empty() && !flag(data, "useCurrentPrices");
        const Json prices = keep ? before["prices"] : config.value("prices", Json::object());

        const std::int64_t total = total_of(days, prices);
        // Catches five empty days, and also a choice whose kinds all have no price.
        if (total == 0) throw RuleError("Изберете поне един купон");

        if (!before.is_null()) {
            assert_sale_refundable_edit(store, before);
            // The difference the user must have confirmed, negative when money goes back. Going
            // from 360 to 560 requires exactly 200; a missing value is refused even when the
            // difference is 0.
            const std::int64_t delta = total - cents(before.value("total", Json(0)));
            const Json& confirmed = data.contains("confirmedDelta") ? data["confirmedDelta"] : Json();
            if (!confirmed.is_number() || !same(confirmed, Json(delta)))
                throw RuleError("Потвърдете паричната разлика");
        }

        Json record = Json::object();
        record["id"] = !before.is_null() ? before["id"] : Json(new_id ? *new_id : uid());
        record["student"] = student["id"];
        record["name"] = student["name"];
        record["grade"] = student["grade"];
        record["letter"] = student["letter"];
        record["week"] = week;
        record["days"] = days;
        record["prices"] = prices;
        record["total"] = total;
        record["status"] = "active";
        // Starts at 1 and grows by one with each change or cancellation, which is what makes an
        // older page's revision stop matching.
        record["revision"] = before.is_null() ? 1 : cents(before["revision"]) + 1;
        // A change keeps the source and creation time of the first save, while the employee below
        // is the one making this change.
        record["source"] = !before.is_null() && before.contains("source") ? before["source"] : config.value("device", Json(""));
        record["created"] = !before.is_null() && before.contains("created") ? before["created"] : Json(store.stamp());
        record["employee"] = employee;

        const std::string sale_id = record["id"].get<std::string>();
        store.atomic_write([&] {
            // A change becomes the newest row, as the till lists the latest work first.
            if (!before.is_null()) store.db.run("DELETE FROM sales WHERE id = ?", sale_id);
            // The id is the row's key, so the old row has to be gone before this insert; the
            // shared transaction keeps a failure in between from losing the sale.
            insert_row(store, record);
            if (before.is_null())
                store.log("sale", sale_id, nullptr, record);
            else
                store.log("update", sale_id, before, record);
        });
        return record;
    });
}

void cancel(Store& store, const Json& data) {
    if (!data.is_object()) throw InputError("Невалидни данни за отмяна.");
    store.atomic_write([&] {
        // With originalWorkflow set, the employee lookup is skipped; every other check still
        // applies.
        if (!flag(data, "originalWorkflow")) store.employee();
        if (!data.contains("id") || !data["id"].is_string())
            throw InputError("Липсва номер на поръчката.");
        const std::string id = data["id"].get<std::string>();
        const Json sale = find(store, id);
        if (sale.is_null()) throw RuleError("Поръчката не е намерена");
        if (sale.contains("monthlyId")) throw RuleError("За месечна покупка използвай връщане на купони.");
        if (flag(sale, "readOnly")) throw RuleError("Google копието не може да се отменя локално.");
        if (!Store::active(sale) || !data.contains("revision") || !sale.contains("revision") ||
            !same(sale["revision"], data["revision"]))
            throw RuleError("Поръчката е променена или отменена");
        const Json& confirmed = data.contains("confirmedDelta") ? data["confirmedDelta"] : Json();
        // The refund is confirmed as a negative amount: a sale of 560 needs -560, and one without
        // a total needs 0.
        if (!confirmed.is_number() || !same(confirmed, Json(-cents(sale.value("total", Json(0))))))
            throw RuleError("Потвърдете връщането на сумата");
        assert_sale_refundable_edit(store, sale);

        // Days, prices and total stay in the cancelled record; status and revision are what
        // changes, and the log keeps both versions.
        Json after = sale;
        after["status"] = "cancelled";
        after["revision"] = cents(sale["revision"]) + 1;
        store.atomic_write([&] {
            // In place: a cancelled sale keeps its position in the list.
            update_row(store, after, {.revision = true});
            store.log("cancel", id, sale, after);
        });
    });
}

void close_week(Store& store, const std::function<void()>& best_effort_backup) {
    store.employee();
    // The week is fixed before the hook runs, so the week that gets closed is the one active at
    // the call. The hook runs outside the transaction below, and also when the week turns out to
    // be closed already.
    const std::string week = monday(text_of(store.config(), "week"));
    if (best_effort_backup) {
        // The hook records its own failure; a missing backup never blocks the closing.
        try {
            best_effort_backup();
        } catch (...) {
        }
    }
    store.atomic_write([&] {
        // Tested in the same transaction as the insert, so the answer still holds when the row is
        // written.
        if (store.is_closed(week)) throw RuleError("Седмицата вече е приключена.");
        store.db.run("INSERT INTO closed(week) VALUES (?)", week);
        store.log("close", week, nullptr, week);
    });
}

// Reads leniently, unlike total_of, because stored records may lack fields: without a readable
// week or a days array there are no coupons, and a malformed day is passed over without shifting
// the dates of the others.
std::vector<std::pair<std::string, std::string>> items(const Json& sale) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string week = text_of(sale, "week");
    if (week.empty() || !sale.contains("days") || !sale["days"].is_array()) return out;
    std::chrono::year_month_day start;
    try {
        start = date(week);
    } catch (const RuleError&) {
        return out;
    }
    const Json& days = sale["days"];
    for (std::size_t i = 0; i < days.size() && i < 5; ++i) {
        const Json& day = days[i];
        if (!day.is_object()) continue;
        // The date follows from the day's place in the array: week 2026-01-05 and index 2 give
        // 2026-01-07.
        const std::string when = clock::format_date(clock::add_days(start, static_cast<int>(i)));
        const std::string lunch = text_of(day, "lunch");
        if (!lunch.empty()) out.emplace_back(when, lunch);
        if (day.contains("snack") && day["snack"] == true) out.emplace_back(when, kSnack);
    }
    return out;
}

void assert_no_returned_coupon(const Json& sale, const refund_sources::Sources& sources) {
    // Returns name the sale by its Google identity.
    const std::string remote = text_of(sale, "remoteId");
    // A sale without a remoteId is looked up by its own id.
    const std::string identity = remote.empty() ? text_of(sale, "id") : remote;
    if (refund_sources::returned(sources, refund_sources::Plans::open).count(identity))
        throw RuleError(
            "Поръчката има върнат купон или чака потвърждение за връщане. Не може да се редактира "
            "или отменя.");
}

// Checks three things in turn and throws at the first that applies: a transfer, a returned coupon,
// then an old processed return. allow_transfer lifts the first alone.
void assert_sale_refundable_edit(Store& store, const Json& sale, bool allow_transfer) {
    const std::string id = text_of(sale, "id");

    if (!allow_transfer && reserve::transfer_state(store, id))
        throw RuleError(
            "Поръчката е одобрена за прехвърляне. Използвай връщане на конкретни купони след "
            "потвърждението.");

    assert_no_returned_coupon(sale, refund_sources::read(store));

    const auto coupons = items(sale);
    // Dates on which the sale has a special lunch, for requests that name the group and not the
    // dish.
    std::set<std::string> special_days;
    for (const auto& [when, menu] : coupons)
        if (kSpecialLunches.count(menu)) special_days.insert(when);
    const std::string student = text_of(sale, "student");
    // These requests are matched by pupil, date and menu rather than by sale id, so one blocks any
    // sale of the pupil that holds the same coupon. Requests in another status are ignored.
    for (const Json& request : store.requests()) {
        if (text_of(request, "student") != student || text_of(request, "status") != "processed") continue;
        if (!request.contains("items") || !request["items"].is_array()) continue;
        for (const Json& item : request["items"]) {
            const std::string when = text_of(item, "date");
            const std::string menu = text_of(item, "menu");
            const bool same_coupon =
                std::find(coupons.begin(), coupons.end(), std::make_pair(when, menu)) != coupons.end();
            // A sale with "Кюфте" on 2026-01-07 is also blocked by an item "Специално меню" of
            // that date, although the two menu texts differ.
            if (same_coupon || (menu == kSpecialGroup && special_days.count(when)))
                throw RuleError("Поръчката има старо обработено връщане. Нужно е сверяване преди промяна.");
        }
    }
}

}  // namespace mealtix::sales
