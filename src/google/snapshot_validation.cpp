/*
 * Checks the lists of a received snapshot and throws a RuleError with a fixed sentence at the
 * first thing that does not fit. The four public functions are independent of one another: each
 * one that walks a list bounds its length, keeps the ids it has met in a local set and passes the
 * rows to a private check. Requests are rebuilt into new rows, sales and archive entries are
 * returned as they came, and the registry is reduced to its known members. The private checks read
 * values directly once their type is proven, so the order of the tests matters.
 */
#include "google/snapshot_validation.hpp"

#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/operation_week.hpp"
#include "core/text.hpp"
#include "google/google_returns.hpp"
#include "google/received_values.hpp"
#include "platform/environment_guard.hpp"

namespace mealtix::snapshot_validation {

namespace {

using json::member;
using received::integer;
using received::integer_in;
using received::non_empty_text;
using received::text_within;

constexpr std::size_t kMaxRequests = 10000;
constexpr std::size_t kMaxSales = 50000;
constexpr std::size_t kMaxArchive = 10000;
constexpr std::size_t kRequestText = 20000;
constexpr std::size_t kRequestId = 120;
// Going over this drops the coupons of an origin but does not refuse the request.
constexpr std::size_t kOriginCoupons = 100;
constexpr std::size_t kOriginText = 200;
// A longer state is cut to this length, not refused.
constexpr std::size_t kRecordState = 20;
constexpr std::size_t kArchiveText = 1000;

// request_row copies these first and in this order. A name added here becomes required, since
// validate_requests refuses a row in which one of them is not text.
constexpr std::array<const char*, 7> kFields = {"student",      "className",     "coupons",    "status",
                                                "totalCoupons", "refundAmount", "submittedAt"};

// Later lines dereference optionals and read members that a failed check would have left invalid,
// so this must not return.
[[noreturn]] void refuse(const char* message) { throw RuleError(message); }

// A member that is present but null is returned as null, not replaced: a missing requestId becomes
// empty text, while a null one is refused. The result is a copy, so a temporary fallback is no
// danger to the caller.
Json or_default(const Json& object, const char* key, const Json& fallback) {
    return object.contains(key) ? object[key] : fallback;
}

// The origin kept from a request's submissionOrigin; null when it is dropped.
Json origin_of(const Json& received) {
    static const std::set<std::string> kinds = {"form", "teacher", "staff", "unknown"};
    const Json& kind = member(received, "kind");
    // An unknown origin is dropped without refusing the request it came with.
    if (!kind.is_string() || !kinds.count(kind.get<std::string>())) return nullptr;
    Json out = {{"kind", kind}};
    if (kind != "teacher") return out;
    const Json& coupons = member(received, "coupons");
    // The coupons are kept whole or not at all: from here on a failed test returns the kind alone.
    // With 100 coupons they stay, with 101 none does.
    if (!coupons.is_array() || coupons.size() > kOriginCoupons) return out;
    Json kept = Json::array();
    for (const auto& c : coupons) {
        if (!c.is_object()) return out;
        Json one = Json::object();
        // The three members are written even when absent, as empty text, and others are left
        // behind, so a kept coupon has a fixed shape.
        for (const char* key : {"date", "type", "saleId"}) {
            const Json v = or_default(c, key, Json(""));
            if (!text_within(v, kOriginText)) return out;
            one[key] = v;
        }
        kept.push_back(std::move(one));
    }
    out["coupons"] = std::move(kept);
    return out;
}

// A value that is not text is turned into compact JSON before the cut, so true becomes the text
// "true"; null or a missing member gives empty text.
std::string record_state(const Json& row) {
    const Json& v = member(row, "recordState");
    if (v.is_null()) return "";
    return text::prefix(v.is_string() ? v.get<std::string>() : json::compact(v), kRecordState);
}

// The text members are optional, but one that is present must be text, so a null note is refused.
// Unknown members are not looked at and stay in the decision.
void check_decision(const Json& decision) {
    const Json& action = member(decision, "action");
    bool ok = decision.is_object() && (action == "resolve" || action == "reject");
    if (ok)
        for (const char* key : {"student", "className", "note", "operator", "createdAt"})
            if (decision.contains(key) && !text_within(decision[key], kRequestText)) ok = false;
    if (!ok) refuse("Невалидно решение по заявление.");
}

// Needs a row that validate_requests has already tested: the direct reads of kFields and processed
// rely on those members being there. The id comes in separately because an absent one has been
// replaced by empty text.
Json request_row(const Json& row, const std::string& id) {
    Json out = Json::object();
    for (const char* key : kFields) out[key] = row[key];
    const Json origin = origin_of(member(row, "submissionOrigin"));
    if (!origin.is_null()) out["submissionOrigin"] = origin;
    out["recordState"] = record_state(row);
    out["cancelled"] = json::is_true(row, "cancelled");
    const Json& decision = member(row, "decision");
    // An empty object or other falsy value counts as no decision, and then no original names are
    // written either.
    if (json::truthy(decision)) {
        check_decision(decision);
        out["decision"] = decision;
        // If the sender gave no original name, the name in the request itself is taken, not the
        // one in the decision.
        out["originalStudent"] = or_default(row, "originalStudent", row["student"]);
        out["originalClassName"] = or_default(row, "originalClassName", row["className"]);
    }
    // The prefix is left off an empty id; otherwise rows without an id would all share the
    // requestId "google:".
    out["requestId"] = id.empty() ? std::string() : "google:" + id;
    out["processed"] = row["processed"];
    out["source"] = "google";
    out["submittedAtMs"] = or_default(row, "submittedAtMs", Json(0));
    out["remoteId"] = id;
    out["row"] = or_default(row, "row", Json(0));
    return out;
}

// Empty text means no lunch that day. Each other name must also be a price key in check_sale,
// which looks the price up without testing for it.
const std::set<std::string>& lunches() {
    static const std::set<std::string> values = {"", "Обяд", "Пържола", "Кюфте", "Кебапче"};
    return values;
}

void check_sale(const Json& row) {
    for (const char* key : {"name", "className", "status", "created", "employee"})
        if (!member(row, key).is_string()) refuse("Невалидна покупка.");
    if (row["status"] != "active" && row["status"] != "cancelled") refuse("Невалидна покупка.");
    const Json& week = member(row, "week");
    // A sale may have no week: null, a missing member and empty text all pass.
    if (!week.is_null()) {
        if (!week.is_string()) refuse("Невалидна дата");
        const auto& text = week.get_ref<const std::string&>();
        if (!text.empty()) {
            const auto day = clock::date(text);
            // For example 2026-01-06 is a Tuesday, its Monday is 2026-01-05, and so the week is
            // refused.
            if (clock::monday_of(day) != day) refuse("Невалидна седмица на покупката.");
        }
    }
    const Json& days = member(row, "days");
    if (!days.is_array() || days.size() != 5) refuse("Невалидни купони.");
    for (const auto& day : days) {
        const Json& lunch = member(day, "lunch");
        if (!lunch.is_string() || !lunches().count(lunch.get<std::string>()) || !member(day, "snack").is_boolean())
            refuse("Невалидно меню.");
    }
    if (!integer_in(member(row, "total"), 0, INT64_MAX)) refuse("Невалидна сума.");
    const Json& prices = member(row, "prices");
    // Without prices there is nothing to compare the total with, so it stands as received.
    if (prices.is_null()) return;
    static const std::set<std::string> kinds = {"Обяд", "Кюфте", "Закуска", "Кебапче", "Пържола"};
    // Keys in an object are unique, so the right count together with the loop's test for known
    // names proves that no kind is missing. That makes the lookups in the sum below valid.
    if (!prices.is_object() || prices.size() != kinds.size()) refuse("Невалидни цени.");
    for (const auto& [key, value] : prices.items())
        if (!kinds.count(key) || !integer_in(value, 0, INT64_MAX)) refuse("Невалидни цени.");
    // Ten prices of 63 bits each cannot overflow 128 bits.
    __int128 sum = 0;
    for (const auto& day : days) {
        const auto& lunch = day["lunch"].get_ref<const std::string&>();
        if (!lunch.empty()) sum += *integer(prices[lunch]);
        if (day["snack"].get<bool>()) sum += *integer(prices["Закуска"]);
    }
    // With lunch at 360 on one day and a snack at 200 on another the sum is 560, and a total of
    // 561 is refused.
    if (sum != *integer(row["total"])) refuse("Цените не съответстват на сумата на покупката.");
}

// The four texts may be empty but must be present. The id is read and put into seen only after ok
// holds, because an entry that failed may have no requestId.
void check_archive_entry(const Json& entry, std::unordered_set<std::string>& seen) {
    bool ok = entry.is_object() && non_empty_text(member(entry, "requestId")) &&
              integer_in(member(entry, "revision"), 1, INT64_MAX) && member(entry, "archived").is_boolean();
    if (ok)
        for (const char* key : {"operator", "note", "at", "operationId"})
            if (!text_within(member(entry, key), kArchiveText)) ok = false;
    if (!ok || !seen.insert(entry["requestId"].get<std::string>()).second) refuse("Невалиден общ архив.");
}

// The week rule refuses with its own sentence.
void names_week(const Json& value) { operation_week::week_of(value); }

void check_paper_record(const Json& record, std::unordered_set<std::string>& seen) {
    // The tests run from left to right: the id is known to be text before it is read for seen,
    // which spans the whole list and so catches a repeated record.
    if (!record.is_object() || !non_empty_text(member(record, "requestId")) ||
        !seen.insert(record["requestId"].get<std::string>()).second || member(record, "origin") != "paper" ||
        !integer_in(member(record, "revision"), 1, INT64_MAX))
        refuse("Нееднозначно хартиено връщане.");
    const Json& coupons = member(record, "coupons");
    if (!integer_in(member(record, "cents"), 1, 1000000) || !coupons.is_array() || coupons.empty())
        refuse("Невалидна сума на хартиено връщане.");
    const std::int64_t cents = *integer(record["cents"]);
    __int128 sum = 0;
    for (const auto& c : coupons) {
        const Json& date = member(c, "date");
        // The length is tested first, then dashes at positions 4 and 7 and digits elsewhere, so
        // 2026-01-05 passes and 6.1.2026 does not.
        bool ok = integer_in(member(c, "cents"), 1, INT64_MAX) && non_empty_text(member(c, "reference")) &&
                  date.is_string() && date.get_ref<const std::string&>().size() == 10;
        if (ok) {
            const auto& d = date.get_ref<const std::string&>();
            for (std::size_t i = 0; i < d.size() && ok; ++i)
                ok = (i == 4 || i == 7) ? d[i] == '-' : (d[i] >= '0' && d[i] <= '9');
        }
        if (!ok) refuse("Непроверени хартиени купони.");
        // Past the total the sum can no longer match; stop before 128 bits could overflow.
        if (sum <= cents) sum += *integer(c["cents"]);
    }
    // Coupons of 360 and 200 match a record of 560 cents exactly; neither a shortfall nor an
    // excess is accepted.
    if (sum != cents) refuse("Непроверени хартиени купони.");
    names_week(member(record, "createdAt"));
    // Empty paidAt marks an unpaid record and is skipped, while createdAt above has no such
    // exception.
    if (json::truthy(member(record, "paidAt"))) names_week(record["paidAt"]);
    if (json::flag(record, "cancelled")) names_week(member(member(record, "cancellation"), "cancelledAt"));
    // An unpaid record carries an empty settlement.
    const Json& settlement = member(record, "settlement");
    if (!settlement.is_null() && settlement != "") google_returns::validate_settlement(settlement, cents);
}

}  // namespace

Json validate_requests(const Json& result) {
    const Json& requests = member(result, "requests");
    if (!requests.is_array() || requests.size() > kMaxRequests) refuse("Невалиден списък от Google.");
    Json out = Json::array();
    std::unordered_set<std::string> seen;
    for (const auto& row : requests) {
        // ok also ends the loop below, so the first bad field stops it.
        bool ok = row.is_object() && member(row, "processed").is_boolean();
        for (std::size_t i = 0; ok && i < kFields.size(); ++i) ok = text_within(member(row, kFields[i]), kRequestText);
        if (!ok) refuse("Невалидно заявление от Google.");
        const Json id = or_default(row, "requestId", Json(""));
        if (!text_within(id, kRequestId)) refuse("Нееднозначни ID от Google.");
        const std::string& text = id.get_ref<const std::string&>();
        // Empty ids are not put into seen, so several requests without one can stand side by side.
        if (!text.empty() && !seen.insert(text).second) refuse("Нееднозначни ID от Google.");
        out.push_back(request_row(row, text));
    }
    return out;
}

Json validate_sales(const Json& value) {
    if (!value.is_array() || value.size() > kMaxSales) refuse("Невалидно копие на Google продажбите.");
    std::unordered_set<std::string> seen;
    // Reserving comes after the length test, which caps how much a received list can make this
    // allocate.
    seen.reserve(value.size());
    for (const auto& row : value) {
        const Json& id = member(row, "id");
        if (!non_empty_text(id) || !seen.insert(id.get<std::string>()).second) refuse("Нееднозначни Google продажби.");
        check_sale(row);
    }
    return value;
}

Json validate_projection(const Json& received, const Json& old_cache) {
    const bool had = received::is_one(member(old_cache, "requestArchiveVersion"));
    const bool has = received::is_one(member(received, "requestArchiveVersion"));
    // Once the cache has an archive, a snapshot without one is refused, since accepting it would
    // lose the cached entries. If neither has one, the archive is simply empty.
    if (had && !has) refuse("Липсва поддържаният общ архив. Запазеното копие остава.");
    if (!has) return Json::array();
    const Json& entries = member(received, "requestArchives");
    if (!entries.is_array() || entries.size() > kMaxArchive) refuse("Непълен общ архив. Запазеното копие остава.");
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) check_archive_entry(entry, seen);

    const Json& previous = member(old_cache, "requestArchives");
    if (previous.is_array() && !previous.empty()) {
        // The pointers lead into received, which outlives the map. The ids are unique here because
        // check_archive_entry refused repeats.
        std::unordered_map<std::string, const Json*> now;
        for (const auto& entry : entries) now.emplace(entry["requestId"].get<std::string>(), &entry);
        for (const auto& before : previous) {
            const Json& id = member(before, "requestId");
            const auto found = id.is_string() ? now.find(id.get<std::string>()) : now.end();
            bool kept = found != now.end();
            if (kept) {
                const auto old_revision = integer(member(before, "revision"));
                const std::int64_t revision = *integer((*found->second)["revision"]);
                // From revision 2, a move to 3 may change the content, staying at 2 requires equal
                // content in whatever member order, and 1 is refused. A cached entry without a
                // whole-number revision is refused too.
                kept = old_revision && revision >= *old_revision &&
                       (revision != *old_revision || json::same_unordered(before, *found->second));
            }
            if (!kept) refuse("Непълен или остарял общ архив. Запазеното копие остава.");
        }
    }
    return entries;
}

Json validate_snapshot(const Json& received, const platform::Env& env) {
    // This comes before received is looked at, so where the registry does not apply even an empty
    // snapshot is fine.
    if (!environment_guard::common_enabled(env)) return Json::object();
    if (!received::is_one(member(received, "commonTestRegistryVersion")) ||
        member(received, "environment") != environment_guard::expected_registry_environment(env))
        refuse("API не потвърди общия TEST регистър. Последното копие се запазва.");
    if (!integer_in(member(received, "registryRevision"), 0, INT64_MAX))
        refuse("Липсва ревизия на общия TEST регистър.");
    const Json& records = member(received, "paperRecords");
    const Json& closures = member(received, "returnAttemptClosures");
    if (!records.is_array() || !closures.is_array()) refuse("Непълен общ TEST регистър.");
    std::unordered_set<std::string> seen;
    for (const auto& record : records) check_paper_record(record, seen);
    // A set separate from seen: a closure may carry the same requestId as a paper record, but not
    // that of another closure.
    std::unordered_set<std::string> closed;
    for (const auto& closure : closures) {
        if (!closure.is_object() || member(closure, "state") != "retired" ||
            !non_empty_text(member(closure, "requestId")))
            refuse("Непроверено прекратяване на опит.");
        if (!closed.insert(closure["requestId"].get<std::string>()).second)
            refuse("Повторено прекратяване на опит.");
    }
    // The checks above have proven these five members present, so they can be read directly;
    // whatever else was received is left out.
    Json out = Json::object();
    for (const char* key :
         {"commonTestRegistryVersion", "registryRevision", "environment", "paperRecords", "returnAttemptClosures"})
        out[key] = received[key];
    return out;
}

}  // namespace mealtix::snapshot_validation
