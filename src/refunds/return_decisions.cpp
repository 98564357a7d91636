/*
 * Lets staff settle a refund request by naming a pupil, by binding it to purchases, or by
 * rejecting it. The candidate calls read the request and the pupils or sales in one read snapshot
 * and offer choices; save checks the choice again inside its own transaction, so an outdated list
 * cannot slip through. The outcome is a decision record handed to return_decision_queue, pending
 * for requests shared with Google and local for the rest. Only local requests also have their row
 * in the requests table changed here.
 */
#include "refunds/return_decisions.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"
#include "refunds/request_coupons.hpp"

namespace mealtix::return_decisions {

namespace {

using json::is_true;
using json::member;
using json::text_of;

constexpr const char* kNotOpen = "Липсва заявление или вече е обработено. Нужна е отделна корекция.";

// The static empty array lets callers loop over a missing or mistyped list without a check. The
// result is a reference, so the object passed in must outlive its use.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

// Grade 2 with letter "А" gives "2А"; without an integer grade only the letter remains.
std::string class_of(const Json& pupil) {
    const Json& grade = member(pupil, "grade");
    return (grade.is_number_integer() ? std::to_string(grade.get<std::int64_t>()) : std::string()) +
           text_of(pupil, "letter");
}

std::set<std::string> ad_hoc_ids(Store& store) {
    std::set<std::string> ids;
    if (!store.has_table("ad_hoc")) return ids;
    auto q = store.db.prepare("SELECT id FROM ad_hoc");
    while (q.step()) ids.insert(q.text(0));
    return ids;
}

// Gives null for an empty id, an unknown one and an ad hoc one alike, and save turns that null
// into its error. The ad hoc check matches the list in candidates, which hides the same pupils.
Json pupil_named(Store& store, const std::string& id) {
    if (id.empty() || ad_hoc_ids(store).count(id)) return nullptr;
    for (const Json& pupil : store.students())
        if (text_of(pupil, "id") == id) return pupil;
    return nullptr;
}

// The request's class as purchases know it: upper case, grade 1 when it names none.
std::string request_class(const Json& row) {
    std::string out = text::upper(text::strip(text_of(row, "className")));
    // The test looks at the first byte. A Cyrillic letter starts with a byte outside '0' to '9',
    // so "в" becomes "1В", while "2а" becomes "2А" and an empty class becomes "1".
    if (out.empty() || out[0] < '0' || out[0] > '9') out = "1" + out;
    return out;
}

// The sale's coupons as (date, type), day by day, each lunch before its snack.
Json coupons_of(const Json& sale) {
    Json out = Json::array();
    std::chrono::year_month_day monday;
    try {
        monday = clock::date(text_of(sale, "week"));
    } catch (const RuleError&) {
        // A sale whose week is not a date yields no coupons, so it drops out of the candidates
        // instead of failing the whole list.
        return out;
    }
    const Json& days = list_of(sale, "days");
    // The position in the list gives the date: for a week that starts on the 10th, index 2 is the
    // 12th. A shorter list is accepted, and entries past the fifth are ignored.
    for (std::size_t day = 0; day < 5 && day < days.size(); ++day) {
        const std::string date = clock::format_date(clock::add_days(monday, static_cast<int>(day)));
        const std::string lunch = text_of(days[day], "lunch");
        if (!lunch.empty()) out.push_back(Json{{"date", date}, {"type", lunch}});
        if (is_true(days[day], "snack")) out.push_back(Json{{"date", date}, {"type", sales::kSnack}});
    }
    return out;
}

// The sale's type is the first argument of matches and the requested type the second; keep that
// order.
bool covers(const Json& coupons, const std::string& date, const std::string& type) {
    for (const Json& c : coupons)
        if (text_of(c, "date") == date && request_coupons::matches(text_of(c, "type"), type)) return true;
    return false;
}

// The sales whose week can hold a coupon of one of the dates, newest first. A sale's
// coupons fall on its week's Monday and the four days after it, so only the weeks from
// four days before each date to the date are read (through sales_week), not the years.
Json sales_for_dates(Store& store, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The set removes repeated dates and sorts them. Year-first date texts sort as the dates do,
    // which the merging below and the SQL comparison both rely on.
    std::set<std::string> dates;
    for (const auto& pair : pairs) dates.insert(pair.first);
    std::vector<std::pair<std::string, std::string>> weeks;  // [first, last] week texts
    for (const std::string& date : dates) {
        const std::string first = clock::format_date(clock::add_days(clock::date(date), -4));
        // Dates on the 10th and 12th give the windows 6th to 10th and 8th to 12th, which merge
        // into 6th to 12th. A date on the 20th starts at the 16th, after that end, and opens a
        // window of its own. The windows thus never overlap, and no sale is read twice.
        if (!weeks.empty() && first <= weeks.back().second)
            weeks.back().second = date;
        else
            weeks.emplace_back(first, date);
    }
    // Keyed by rowid in descending order, so the result runs newest first across all windows,
    // whichever query found a sale.
    std::map<std::int64_t, Json, std::greater<>> found;
    for (const auto& [first, last] : weeks) {
        auto q = store.db.prepare("SELECT rowid, body FROM sales WHERE week >= ?1 AND week <= ?2");
        q.bind(1, first);
        q.bind(2, last);
        while (q.step()) found.emplace(q.integer(0), json::parse(q.text(1)));
    }
    Json out = Json::array();
    for (auto& [rowid, sale] : found) out.push_back(std::move(sale));
    return out;
}

Json candidates_for(Store& store, const Json& row) {
    if (is_true(row, "processed") || is_true(row, "rejected"))
        throw RuleError("Заявлението липсва или е приключено.");
    const std::string wanted_class = request_class(row);
    // These pairs drive everything below: when the coupons text yields none, no week is read and
    // the list is empty.
    const auto pairs = request_coupons::wanted(text_of(row, "coupons"));
    std::map<std::string, Json> pupils;
    for (const Json& pupil : store.students()) pupils.emplace(text_of(pupil, "id"), pupil);

    Json out = Json::array();
    for (const Json& sale : sales_for_dates(store, pairs)) {
        // Only active sales with a week and a prices object can be bound to a request.
        if (text_of(sale, "status") != "active" || text_of(sale, "week").empty() || !member(sale, "prices").is_object())
            continue;
        const auto pupil = pupils.find(text_of(sale, "student"));
        if (pupil == pupils.end() || text::upper(class_of(pupil->second)) != wanted_class) continue;
        Json coupons = coupons_of(sale);
        // One matching coupon is enough to be offered, because several purchases may cover a
        // request together. Full coverage is checked in validate_row_binding, once the choice is
        // known.
        const bool useful = std::any_of(pairs.begin(), pairs.end(),
                                        [&](const auto& pair) { return covers(coupons, pair.first, pair.second); });
        if (!useful) continue;
        const Json& total = member(sale, "total");
        Json c = Json::object();
        c["saleId"] = sale_view::google_id(sale);
        c["studentId"] = pupil->first;
        c["student"] = text_of(pupil->second, "name");
        c["className"] = wanted_class;
        // Totals are stored in cents: 1250 becomes 12.5. A total that is not an integer shows as
        // 0.
        c["total"] = total.is_number_integer() ? static_cast<double>(total.get<std::int64_t>()) / 100.0 : 0.0;
        c["createdAt"] = text_of(sale, "created");
        c["coupons"] = std::move(coupons);
        out.push_back(std::move(c));
    }
    return out;
}

// A request is shared when its row came from Google, or when the cached snapshot lists its id as
// requestId or remoteId. The answer decides in save whether the decision must be delivered.
bool shared_request(const Json& row, const Json& cache, const std::string& id) {
    if (text_of(row, "source") == "google") return true;
    for (const Json& g : list_of(cache, "requests"))
        if (text_of(g, "requestId") == id || text_of(g, "remoteId") == id) return true;
    return false;
}

// Names are compared by code point, not by byte. Cyrillic letters take two bytes in UTF-8 and
// often share the first, so a byte comparison would find likeness between different letters.
std::u32string code_points(const std::string& s) {
    std::u32string out;
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < s.size() && text::next_code_point(s, pos, c)) out.push_back(c);
    return out;
}

// Characters in the matching blocks: the longest common substring (earliest in a, then
// in b), and the same on both sides of it.
std::size_t matching(const std::u32string& a, std::size_t alo, std::size_t ahi, const std::u32string& b,
                     std::size_t blo, std::size_t bhi) {
    if (alo >= ahi || blo >= bhi) return 0;
    std::size_t best = 0, at_a = alo, at_b = blo;
    // Two rows of the usual table are enough. Index j - blo + 1 holds the length of the common run
    // ending at b[j], and the extra slot 0 stays zero, so the first column needs no special case.
    std::vector<std::size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
    for (std::size_t i = alo; i < ahi; ++i) {
        for (std::size_t j = blo; j < bhi; ++j) {
            const std::size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
            cur[j - blo + 1] = k;
            // Strictly greater, so among runs of equal length the earliest one stays chosen.
            if (k > best) {
                best = k;
                at_a = i + 1 - k;
                at_b = j + 1 - k;
            }
        }
        std::swap(prev, cur);
        std::fill(cur.begin(), cur.end(), 0);
    }
    if (best == 0) return 0;
    // Only text left of the block in both strings, or right of it in both, is compared further, so
    // matches never cross. For "abcd" and "bcde" the block "bcd" counts 3, and "a" against nothing
    // and nothing against "e" add 0.
    return best + matching(a, alo, at_a, b, blo, at_b) + matching(a, at_a + best, ahi, b, at_b + best, bhi);
}

}  // namespace

std::optional<Json> request(Store& store, const std::string& request_id) {
    // The local variable keeps the snapshot alive while the rows are built from it and searched.
    const auto cache = refund_sources::snapshot(store);
    for (const Json& row : refund_requests::request_rows(store, *cache))
        if (text_of(row, "requestId") == request_id) return row;
    return std::nullopt;
}

Json candidates(Store& store, const std::string& request_id) {
    return store.read_snapshot([&] {
        const auto row = request(store, request_id);
        if (!row) throw RuleError("Заявлението не е намерено.");
        // "В" and "1В" are one class: the grade 1 is often left out.
        const std::string wanted_class = request_class(*row);
        // A decision that applies replaces student with the chosen pupil's name. The original name
        // is what the request itself said, so the ranking stays the same after an earlier
        // decision.
        const std::string name = !text_of(*row, "originalStudent").empty() ? text_of(*row, "originalStudent")
                                                                         : text_of(*row, "student");
        const std::string folded = text::casefold(name);
        const std::set<std::string> hidden = ad_hoc_ids(store);
        struct Ranked {
            Json pupil;
            bool same_class;
            double score;
            std::string name;
        };
        std::vector<Ranked> ranked;
        for (Json& pupil : store.students()) {
            if (hidden.count(text_of(pupil, "id"))) continue;
            pupil["className"] = class_of(pupil);
            const std::string pupil_name = text_of(pupil, "name");
            const bool same = text::upper(text_of(pupil, "className")) == wanted_class;
            const double score = similarity(text::casefold(pupil_name), folded);
            // pupil_name was copied out before this line, so moving the pupil away does not empty
            // the name used for sorting.
            ranked.push_back({std::move(pupil), same, score, pupil_name});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            // The class outweighs the name: a pupil of the requested class with score 0.3 comes
            // before one of another class with 1.0. Equal scores fall back to the name.
            if (a.same_class != b.same_class) return a.same_class;
            if (a.score != b.score) return a.score > b.score;
            return a.name < b.name;
        });
        Json students = Json::array();
        for (Ranked& r : ranked) students.push_back(std::move(r.pupil));
        Json out = Json::object();
        out["students"] = std::move(students);
        out["request"] = *row;
        return out;
    });
}

// Throws for an unknown request and, through candidates_for, for one that is processed or
// rejected; a request without matching sales gives an empty list.
Json purchase_candidates(Store& store, const std::string& request_id) {
    return store.read_snapshot([&] {
        const auto row = request(store, request_id);
        if (!row) throw RuleError("Заявлението липсва или е приключено.");
        Json out = Json::object();
        out["purchases"] = candidates_for(store, *row);
        return out;
    });
}

Json validate_binding(Store& store, const std::string& request_id, const Json& sale_ids) {
    const auto row = request(store, request_id);
    if (!row) throw RuleError("Заявлението липсва или е приключено.");
    return validate_row_binding(store, *row, sale_ids);
}

Json validate_row_binding(Store& store, const Json& row, const Json& sale_ids) {
    // Accepts 1 to 30 ids, each a non-empty text of at most 120 characters and none repeated. The
    // type is tested first because get_ref throws on a value that is not a string.
    bool listed = sale_ids.is_array() && !sale_ids.empty() && sale_ids.size() <= 30;
    std::set<std::string> seen;
    if (listed)
        for (const Json& id : sale_ids) {
            if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
                text::length(id.get_ref<const std::string&>()) > 120 || !seen.insert(id.get<std::string>()).second)
                listed = false;
        }
    if (!listed) throw RuleError("Избери конкретни покупки.");

    // Computed afresh from the store, so a sale cancelled since staff saw the list is no longer
    // found and the binding is refused.
    const Json all = candidates_for(store, row);
    // The pointers lead into all, which must not change until the function returns.
    std::vector<const Json*> chosen;
    for (const Json& id : sale_ids) {
        const auto found = std::find_if(all.begin(), all.end(), [&](const Json& c) { return c["saleId"] == id; });
        if (found == all.end()) throw RuleError("Покупката е променена или отменена. Обнови данните.");
        chosen.push_back(&*found);
    }
    // front() is valid here: sale_ids is not empty, and each id either added an entry or threw.
    for (const Json* c : chosen)
        if ((*c)["studentId"] != (*chosen.front())["studentId"])
            throw RuleError("Покупките трябва да бъдат за един ученик.");
    // Coverage counts across the whole choice: a Monday lunch may come from one purchase and a
    // Tuesday lunch from another.
    for (const auto& pair : request_coupons::wanted(text_of(row, "coupons"))) {
        const bool covered = std::any_of(chosen.begin(), chosen.end(),
                                         [&](const Json* c) { return covers((*c)["coupons"], pair.first, pair.second); });
        if (!covered) throw RuleError("Покупките не покриват всички купони.");
    }
    // All chosen purchases belong to one pupil, so the first can speak for them; save takes the
    // id, name and class from it.
    return *chosen.front();
}

Json save(Store& store, const Json& body) {
    const std::string request_id = text_of(body, "requestId");
    const Json& action = member(body, "action");
    // Operator and note default to empty texts, the pupil to none.
    static const Json empty = "";
    const Json& note_value = body.contains("note") ? body["note"] : empty;
    const Json& operator_value = body.contains("operator") ? body["operator"] : empty;
    // Both types are checked before get<std::string>, which would throw a JSON error instead of
    // the message for staff.
    const bool texts = note_value.is_string() && operator_value.is_string();
    const std::string note = texts ? text::strip(note_value.get<std::string>()) : std::string();
    const std::string who = texts ? text::strip(operator_value.get<std::string>()) : std::string();
    // Lengths are measured after stripping. An operator of spaces alone counts as missing, while
    // an empty note is refused only for a rejection.
    if ((action != "resolve" && action != "reject") || !texts || text::length(note) > 1000 || who.empty() ||
        text::length(who) > 120)
        throw RuleError("Невалидна бележка или служител.");
    const bool reject = action == "reject";
    if (reject && note.empty()) throw RuleError("Въведи причина за отказа.");

    return store.atomic_write([&]() -> Json {
        const auto row = request(store, request_id);
        // A reserveStatus that is present but null counts as absent; any other value closes the
        // request to decisions.
        if (!row || is_true(*row, "processed") || (row->contains("reserveStatus") && !(*row)["reserveStatus"].is_null()))
            throw RuleError(kNotOpen);
        if (is_true(*row, "rejected")) throw RuleError("Заявлението вече е отказано.");
        const auto previous = return_decision_queue::stored(store, request_id);
        // A decision still on its way, or in conflict, must not be replaced: its outcome is
        // unknown, and settle would drop the answer once the operationId differed.
        if (previous && text_of(*previous, "syncStatus") != "synced" && text_of(*previous, "syncStatus") != "local")
            throw RuleError("Изчакай потвърждението на предишното действие.");
        const bool shared = shared_request(*row, *refund_sources::snapshot(store), request_id);

        Json record = Json::object();
        record["requestId"] = request_id;
        record["action"] = action;
        record["operator"] = who;
        record["note"] = note;
        record["createdAt"] = store.stamp();
        // When the row already carries the original values, they are passed on, so a second
        // decision does not record the first one's pupil as the original.
        record["originalStudent"] =
            row->contains("originalStudent") ? text_of(*row, "originalStudent") : text_of(*row, "student");
        record["originalClassName"] =
            row->contains("originalClassName") ? text_of(*row, "originalClassName") : text_of(*row, "className");
        record["originalCoupons"] = text_of(*row, "coupons");
        std::string pupil_id;
        if (!reject) {
            const Json& sale_ids = member(body, "saleIds");
            // Purchases take precedence: when saleIds is given, studentId is ignored and the pupil
            // follows from the sales. A rejection looks at neither.
            if (!sale_ids.is_null()) {
                const Json first = validate_row_binding(store, *row, sale_ids);
                pupil_id = text_of(first, "studentId");
                record["student"] = first["student"];
                record["className"] = first["className"];
                record["saleIds"] = sale_ids;
            } else {
                const Json pupil = pupil_named(store, text_of(body, "studentId"));
                if (!pupil.is_object()) throw RuleError("Избери ученик от списъка.");
                pupil_id = text_of(pupil, "id");
                record["student"] = pupil["name"];
                record["className"] = class_of(pupil);
            }
        }
        // drain sends only pending records, so a local decision never leaves the store.
        record["syncStatus"] = shared ? "pending" : "local";
        record["error"] = "";
        // Names the decision the row showed when this one was made, or stays empty when there was
        // none; job_of passes it to the gateway.
        record["expectedDecisionId"] = text_of(member(*row, "decision"), "operationId");
        // The whole replaced record is kept, since dismiss_rejected puts it back from here.
        if (previous) record["previous"] = *previous;
        // Must come after the last field is set, because the id is a hash over the record,
        // including the previous decision and the creation time.
        record["operationId"] = return_decision_queue::operation_id(record);

        return_decision_queue::put(store, record);
        store.log("return-" + action.get<std::string>(), request_id, previous ? *previous : Json(nullptr), record,
                  who);
        if (!shared) {
            auto q = store.db.prepare("SELECT body FROM requests WHERE id = ?");
            q.bind(1, request_id);
            Json local = q.step() ? json::parse_or_null(q.text(0)) : Json();
            // Thrown after the decision was already put, so this relies on atomic_write to undo
            // that.
            if (!local.is_object()) throw RuleError(kNotOpen);
            if (reject) {
                local["status"] = "rejected";
                local["rejectionNote"] = note;
            } else {
                // The requests table takes the pupil's id, while the decision record carries the
                // name and class.
                local["student"] = pupil_id;
            }
            store.db.run("UPDATE requests SET body = ? WHERE id = ?", json::storage(local), request_id);
        }
        return Json{{"ok", true}};
    });
}

double similarity(const std::string& a, const std::string& b) {
    const std::u32string x = code_points(a), y = code_points(b);
    // Two empty names count as equal; without this line the division below would be 0 by 0.
    if (x.empty() && y.empty()) return 1.0;
    // Twice the matched characters over the length of both: "abcd" and "bcde" share 3, so 6 / 8
    // gives 0.75. The result runs from 0 for nothing in common to 1 for equal texts.
    return 2.0 * static_cast<double>(matching(x, 0, x.size(), y, 0, y.size())) /
           static_cast<double>(x.size() + y.size());
}

}  // namespace mealtix::return_decisions
