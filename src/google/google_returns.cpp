/*
 * Checks refund data received from Google before other code relies on it, and compares such a
 * record with the plan kept locally. validate_records runs validate_plan on each record and then
 * the settlement checks, which rebuild the split with make_settlement and compare it with the one
 * received. A refusal is a RuleError thrown by refuse, so a list with one bad record is refused
 * whole. financial_plan_matches answers with a boolean instead. The functions keep no state
 * between calls and change none of their arguments.
 */
#include "google/google_returns.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/received_values.hpp"

namespace mealtix::google_returns {

namespace {

using json::member;
using received::integer;
using received::integer_in;
using received::non_empty_text;

constexpr std::size_t kMaxRecords = 10000;
// Plans may total more than a settlement may. A record above kMaxSettlementCents can pass
// validate_plan, but is refused as soon as it carries a settlement.
constexpr std::int64_t kMaxPlanCents = 100000000;
constexpr std::int64_t kMaxSettlementCents = 1000000;

[[noreturn]] void refuse(const char* message) { throw RuleError(message); }

bool optional_text(const Json& object, const char* key) {
    // An absent member passes, while a member that is present and null does not.
    return !object.contains(key) || object[key].is_string();
}

// A class as a plan names it: white space removed, upper case, a lone letter is
// grade 1; empty when it does not read as grade 1 to 12 and a letter from А to З.
std::string plan_class(const Json& value) {
    if (!value.is_string()) return "";
    const auto& raw = value.get_ref<const std::string&>();
    if (!text::valid_utf8(raw)) return "";
    // Code points are read one at a time, so a multi-byte space is dropped whole and the bytes of
    // the others are copied unchanged.
    std::string squeezed;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < raw.size()) {
        const std::size_t start = pos;
        text::next_code_point(raw, pos, cp);
        if (!text::is_space(cp)) squeezed.append(raw, start, pos - start);
    }
    const std::string cls = text::upper(squeezed);
    static const std::set<std::string> letters = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
    static const std::set<std::string> grades = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
    // Every letter of the set takes two bytes.
    if (cls.size() < 2) return "";
    // The last two bytes are the letter and what precedes them is the grade: "10А" splits into
    // "10" and "А". A cut through some other character gives bytes that are not in the set, so it
    // is refused below.
    const std::string letter = cls.substr(cls.size() - 2);
    const std::string grade = cls.substr(0, cls.size() - 2);
    if (!letters.count(letter)) return "";
    if (grade.empty()) return "1" + letter;
    // With the grade in the set the whole text is the answer: " 2 а" gives "2А", "б" gives "1Б"
    // and "13А" gives an empty text.
    return grades.count(grade) ? cls : "";
}

// A plan's coupons as sorted (saleId, date, dayIndex, type, cents) texts.
std::vector<std::string> coupon_multiset(const Json& coupons) {
    std::vector<std::string> out;
    out.reserve(coupons.size());
    for (const auto& c : coupons)
        out.push_back(json::compact(Json::array({member(c, "saleId"), member(c, "date"), member(c, "dayIndex"),
                                                 member(c, "type"), member(c, "cents")})));
    // Sorting makes the order of coupons irrelevant while repeats stay in the list, so two equal
    // coupons never match one.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Returns the same object it was given, so the result lives no longer than the caller's plan. The
// tests run in order, and the later reads rely on the types established by the earlier ones.
const Json& validate_plan(const Json& plan, const std::string& expected_request_id) {
    if (!plan.is_object() || member(plan, "requestId") != expected_request_id ||
        !integer_in(member(plan, "cents"), 0, kMaxPlanCents) || !member(plan, "coupons").is_array() ||
        plan["coupons"].empty())
        refuse("Google не потвърди купоните и сумата.");
    const std::int64_t cents = *integer(plan["cents"]);
    // A single coupon may hold up to INT64_MAX cents, so two of them could overflow a 64-bit sum.
    __int128 sum = 0;
    for (const auto& coupon : plan["coupons"]) {
        if (!coupon.is_object() || !non_empty_text(member(coupon, "saleId")) ||
            !non_empty_text(member(coupon, "date")) || !non_empty_text(member(coupon, "type")) ||
            !integer_in(member(coupon, "cents"), 0, INT64_MAX) || !integer_in(member(coupon, "dayIndex"), 0, 4))
            refuse("Невалидни проверени купони от Google.");
        // Past the total the sum can no longer match; stop before 128 bits could overflow.
        if (sum <= cents) sum += *integer(coupon["cents"]);
    }
    // A total of 560 passes with two coupons of 280 and is refused with two of 300. A total of 0
    // passes when the coupons cost 0 too.
    if (sum != cents) refuse("Сумата не съвпада с проверените купони.");
    return plan;
}

Json make_settlement(std::int64_t total_cents, const Json& paper_cents) {
    if (total_cents < 0 || total_cents > kMaxSettlementCents || !integer_in(paper_cents, 0, kMaxSettlementCents))
        refuse("Невалидна сума за прихващане.");
    const std::int64_t paper = *integer(paper_cents);
    return Json{{"version", 1}, {"totalCents", total_cents}, {"paperCents", paper}, {"cashCents", total_cents - paper}};
}

Json read_settlement(const Json& value, std::int64_t total_cents) {
    if (!value.is_null() && !value.is_object()) refuse("Невалидно прихващане.");
    // The split is derived from the total and the paper part alone. With a total of 560, null
    // gives paper 0 and cash 560, and a paper part of 200 gives cash 360.
    Json made = make_settlement(total_cents, value.is_null() ? Json(0) : member(value, "paperCents"));
    if (value.is_null()) return made;
    // The whole object is compared, so a missing or additional member is refused as well as a
    // wrong amount.
    if (!json::same_unordered(value, made)) refuse("Несъгласувано прихващане. Нужно е сверяване.");
    // Equal values may still differ in kind (560.0 against 560).
    for (const auto& [key, field] : value.items())
        if (!integer(field)) refuse("Несъгласувано прихващане. Нужно е сверяване.");
    return made;
}

void validate_settlement(const Json& settlement, std::int64_t cents) { read_settlement(settlement, cents); }

Json validate_records(const Json& value) {
    if (!value.is_array() || value.size() > kMaxRecords) refuse("Невалиден отчет на връщанията от Google.");
    std::set<std::string> seen;
    for (const auto& record : value) {
        const Json& id = member(record, "requestId");
        // The text test comes first because the insertion reads the value as a string. An
        // identifier that occurs twice refuses the list, since the two records could disagree
        // about one refund.
        if (!non_empty_text(id) || !seen.insert(id.get<std::string>()).second)
            refuse("Нееднозначен отчет на връщанията.");
        validate_plan(record, id.get<std::string>());
        const std::int64_t cents = *integer(record["cents"]);
        if (record.contains("settlement") && !record["settlement"].is_null())
            validate_settlement(record["settlement"], cents);
        const Json& receipt = member(record, "paymentReceipt");
        // The settlement on the payment receipt is checked against the same total as the record's
        // own.
        if (receipt.is_object() && receipt.contains("settlement")) validate_settlement(receipt["settlement"], cents);
        for (const char* key : {"student", "className", "paidAt", "paidBy"})
            if (!optional_text(record, key)) refuse("Невалиден статус на изплащане.");
        if (record.contains("cancelled") && !record["cancelled"].is_boolean()) refuse("Невалиден статус на анулиране.");
        if (json::is_true(record, "cancelled")) {
            const Json& c = member(record, "cancellation");
            if (!c.is_object() || !member(c, "reason").is_string() || !member(c, "operator").is_string() ||
                !member(c, "cancelledAt").is_string())
                refuse("Невалидна история на анулирането.");
        }
    }
    return value;
}

bool financial_plan_matches(const Json& local_plan, const Json& record) {
    if (!local_plan.is_object() || !record.is_object()) return false;
    const std::string local_class = plan_class(member(local_plan, "className"));
    // An unreadable class gives an empty text, and two of those would compare equal. The empty
    // test keeps such plans from matching.
    if (local_class.empty() || local_class != plan_class(member(record, "className"))) return false;
    for (const char* key : {"requestId", "student", "cents"})
        if (!json::same_unordered(member(local_plan, key), member(record, key))) return false;
    const Json& mine = member(local_plan, "coupons");
    const Json& theirs = member(record, "coupons");
    if (!mine.is_array() || !theirs.is_array() || mine.size() != theirs.size()) return false;
    // Equal sizes were tested above, so the texts are built only for lists that can still match.
    return coupon_multiset(mine) == coupon_multiset(theirs);
}

}  // namespace mealtix::google_returns
