/*
 * Fixes what the four snapshot checks accept, what they return and with which sentence they
 * refuse. The builders request, sale, entry and paper_record each give a valid row, and small
 * lambdas change one member of it, so a case fails for a single reason. Refusals sit in tables
 * that pair an input with its sentence, which also pins which check speaks first. Results are
 * mostly compared as stored text where the order of members matters, and as values where it does
 * not.
 */
#include "google/snapshot_validation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace snapshot_validation;
using test_support::refusal;

// Holds the members that must be present and nothing optional, so the defaults of the rebuilt row
// show up in the tests. An empty id is allowed and makes a request without one.
Json request(const char* id) {
    return {{"requestId", id},        {"student", "Иван Петров"}, {"className", "2Б"},
            {"coupons", "Понеделник – 05.01.2026 → Обяд"},       {"status", "ВАЛИДНО"},
            {"totalCoupons", "1"},    {"refundAmount", "3,60 €"}, {"submittedAt", "05.01.2026 08:00"},
            {"processed", false}};
}

Json with_requests(Json rows) { return {{"requests", std::move(rows)}}; }

TEST(ValidateRequests, BuildsCachedRowsInTheirOrder) {
    Json r = request("R1");
    r["recordState"] = "COMPLETE-AND-A-VERY-LONG-STATE";
    r["cancelled"] = 1;  // only true cancels
    r["row"] = 7;
    r["ignored"] = "x";
    // The two requests with an empty id stand in one list to show that they are not taken for
    // duplicates of each other.
    const Json rows = validate_requests(with_requests({r, request(""), request("")}));
    ASSERT_EQ(rows.size(), 3u);
    // The unknown member is gone, the state is cut to 20 characters, and submittedAtMs has its
    // default of 0, while row keeps the 7 that was sent.
    const Json expected = {{"student", "Иван Петров"},
                           {"className", "2Б"},
                           {"coupons", "Понеделник – 05.01.2026 → Обяд"},
                           {"status", "ВАЛИДНО"},
                           {"totalCoupons", "1"},
                           {"refundAmount", "3,60 €"},
                           {"submittedAt", "05.01.2026 08:00"},
                           {"recordState", "COMPLETE-AND-A-VERY-"},
                           {"cancelled", false},
                           {"requestId", "google:R1"},
                           {"processed", false},
                           {"source", "google"},
                           {"submittedAtMs", 0},
                           {"remoteId", "R1"},
                           {"row", 7}};
    // Comparing stored text checks the order of the members as well as their values.
    EXPECT_EQ(json::storage(rows[0]), json::storage(expected));
    // Several requests without an id are all kept.
    EXPECT_EQ(rows[1]["requestId"], "");
    EXPECT_EQ(rows[2]["remoteId"], "");
}

TEST(ValidateRequests, KeepsOnlyKnownOrigins) {
    Json coupons = Json::array();
    // Exactly at the limit of 100. The coupons lack type and carry an extra member, so the last
    // check below sees both the filled gap and the removal.
    for (int i = 0; i < 100; ++i) coupons.push_back({{"date", "2026-01-05"}, {"saleId", "s1"}, {"extra", 1}});
    // One coupon over the limit, which must cost the origin its coupons but not its kind.
    Json too_many = coupons;
    too_many.push_back({{"date", "2026-01-06"}});
    // A form origin loses its coupons even when they are valid; an unknown kind, a numeric kind
    // and a bare string lose the whole origin. One coupon with a numeric date is enough to drop a
    // teacher's list.
    const struct {
        Json origin;
        Json kept;  // null: dropped
    } cases[] = {
        {{{"kind", "form"}, {"coupons", coupons}}, {{"kind", "form"}}},
        {{{"kind", "parent"}}, nullptr},
        {{{"kind", 3}}, nullptr},
        {"teacher", nullptr},
        {{{"kind", "teacher"}, {"coupons", too_many}}, {{"kind", "teacher"}}},
        {{{"kind", "teacher"}, {"coupons", {{{"date", 5}}}}}, {{"kind", "teacher"}}},
        {{{"kind", "teacher"}, {"coupons", {{{"type", "Обяд"}, {"saleId", "s1"}, {"note", "x"}}}}},
         {{"kind", "teacher"}, {"coupons", {{{"date", ""}, {"type", "Обяд"}, {"saleId", "s1"}}}}}},
    };
    for (const auto& c : cases) {
        Json r = request("R1");
        r["submissionOrigin"] = c.origin;
        const Json row = validate_requests(with_requests({r}))[0];
        // Dropped means that the member is absent from the row, not that it is there as null.
        if (c.kept.is_null())
            EXPECT_FALSE(row.contains("submissionOrigin")) << c.origin;
        else
            EXPECT_EQ(json::storage(row["submissionOrigin"]), json::storage(c.kept)) << c.origin;
    }
    // A teacher origin of the full hundred coupons keeps them all, each with three members.
    Json r = request("R1");
    r["submissionOrigin"] = {{"kind", "teacher"}, {"coupons", coupons}};
    const Json kept = validate_requests(with_requests({r}))[0]["submissionOrigin"]["coupons"];
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(json::storage(kept[0]), R"({"date": "2026-01-05", "type": "", "saleId": "s1"})");
}

TEST(ValidateRequests, DecisionCarriesTheOriginalPupil) {
    Json r = request("R1");
    // The decision names another pupil than the request does. The original must come from the
    // request, as the expectation below shows, and the unknown member future must survive.
    r["decision"] = {{"action", "resolve"}, {"student", "Иван Иванов"}, {"future", 1}};
    // Given explicitly, this wins over the className of the request, whereas originalStudent is
    // left to its default.
    r["originalClassName"] = "1А";
    const Json row = validate_requests(with_requests({r}))[0];
    EXPECT_EQ(row["decision"]["future"], 1);
    EXPECT_EQ(row["originalStudent"], "Иван Петров");
    EXPECT_EQ(row["originalClassName"], "1А");
    // A falsy decision is no decision.
    r["decision"] = Json::object();
    EXPECT_FALSE(validate_requests(with_requests({r}))[0].contains("originalStudent"));
}

// Each case changes a valid request in one place. A missing member and one of the wrong type get
// the same sentence, so erased and changed can share the table.
TEST(ValidateRequests, Refusals) {
    const auto changed = [](const char* key, Json value) {
        Json r = request("R1");
        r[key] = std::move(value);
        return with_requests({r});
    };
    const auto erased = [](const char* key) {
        Json r = request("R1");
        r.erase(key);
        return with_requests({r});
    };
    Json many = Json::array();
    // One over the limit of 10000. The ids are empty, so duplicates cannot be the cause of the
    // refusal.
    for (int i = 0; i < 10001; ++i) many.push_back(request(""));
    // One character over the 20000 that a request text may have.
    const std::string long_text(20001, 'x');
    const struct {
        Json result;
        const char* message;
    } cases[] = {
        {Json::object(), "Невалиден списък от Google."},
        {with_requests(Json::object()), "Невалиден списък от Google."},
        {with_requests(many), "Невалиден списък от Google."},
        {with_requests({"R1"}), "Невалидно заявление от Google."},
        {changed("processed", 0), "Невалидно заявление от Google."},
        {erased("processed"), "Невалидно заявление от Google."},
        {erased("submittedAt"), "Невалидно заявление от Google."},
        {changed("refundAmount", 360), "Невалидно заявление от Google."},
        {changed("coupons", long_text), "Невалидно заявление от Google."},
        {changed("requestId", nullptr), "Нееднозначни ID от Google."},
        {changed("requestId", std::string(121, 'a')), "Нееднозначни ID от Google."},
        {with_requests({request("R1"), request("R2"), request("R1")}), "Нееднозначни ID от Google."},
        {changed("decision", {{"action", "approve"}}), "Невалидно решение по заявление."},
        {changed("decision", "resolve"), "Невалидно решение по заявление."},
        {changed("decision", {{"action", "reject"}, {"note", 5}}), "Невалидно решение по заявление."},
    };
    // The output is cut because the oversized cases would otherwise print megabytes when one
    // fails.
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_requests(c.result); }), c.message) << json::storage(c.result).substr(0, 200);
    // The limits count characters, not bytes.
    const auto cyrillic = [](std::size_t n) {
        // The letter takes two bytes in UTF-8, so 120 of them are 240 bytes and 20000 are 40000; a
        // limit in bytes would refuse both.
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "Ж";
        return out;
    };
    Json r = request(cyrillic(120).c_str());
    r["student"] = cyrillic(20000);
    EXPECT_NO_THROW(validate_requests(with_requests({r})));
}

// Lunch on the first day costs 360 and the snack on the second 200, which gives the total of 560.
// A change to days, prices or total must keep this sum, or the valid sale stops being valid.
Json sale(const char* id) {
    Json days = Json::array();
    for (int i = 0; i < 5; ++i) days.push_back({{"lunch", i == 0 ? "Обяд" : ""}, {"snack", i == 1}});
    return {{"id", id},           {"name", "Иван Петров"}, {"className", "2Б"},
            {"status", "active"}, {"created", "2026-01-05T08:00:00+02:00"},
            {"employee", "Мария"}, {"week", "2026-01-05"},  {"days", days},
            {"total", 560},        {"prices", {{"Обяд", 360}, {"Кюфте", 450}, {"Закуска", 200}, {"Кебапче", 450}, {"Пържола", 450}}}};
}

TEST(ValidateSales, AcceptsRowsUnchanged) {
    // Has neither week nor prices, both of which may be missing.
    Json bare = sale("s2");
    bare.erase("week");
    bare.erase("prices");
    bare["total"] = 999;  // without prices nothing is added up
    Json blank_week = sale("s3");
    blank_week["week"] = "";
    // A member that the check does not know must come back untouched.
    blank_week["allocationOrder"] = 3;
    const Json rows = {sale("s1"), bare, blank_week};
    // The whole list is returned as it came, in contrast to requests, which are rebuilt.
    EXPECT_EQ(validate_sales(rows), rows);
    EXPECT_EQ(validate_sales(Json::array()), Json::array());
}

TEST(ValidateSales, Refusals) {
    const auto changed = [](const char* key, Json value) {
        Json s = sale("s1");
        s[key] = std::move(value);
        return Json::array({s});
    };
    // Replaces the third day, which is empty in the valid sale, so the refusal concerns the shape
    // of that day and not the sum.
    const auto day = [](Json d) {
        Json s = sale("s1");
        s["days"][2] = std::move(d);
        return Json::array({s});
    };
    // Three ways to break the price list: a sixth name, one name too few, and a price given as
    // text. The missing one is not used by the sale, yet it is required all the same.
    Json prices = sale("s1")["prices"];
    Json extra_price = prices;
    extra_price["Специално меню"] = 450;
    Json missing_price = prices;
    missing_price.erase("Пържола");
    Json text_price = prices;
    text_price["Закуска"] = "200";
    Json many = Json::array();
    // One over the limit of 50000. The rows are null and would be refused for their id, so the
    // expected sentence proves that the length is tested first.
    for (int i = 0; i < 50001; ++i) many.push_back(nullptr);
    // A date that does not exist and a number as week get a different sentence from a real date
    // that is not a Monday. The total must be a whole number: 560.0 and true are refused although
    // the first equals the right sum.
    const struct {
        Json value;
        const char* message;
    } cases[] = {
        {nullptr, "Невалидно копие на Google продажбите."},
        {many, "Невалидно копие на Google продажбите."},
        {{"s1"}, "Нееднозначни Google продажби."},
        {changed("id", ""), "Нееднозначни Google продажби."},
        {changed("id", 7), "Нееднозначни Google продажби."},
        {{sale("s1"), sale("s2"), sale("s1")}, "Нееднозначни Google продажби."},
        {changed("employee", nullptr), "Невалидна покупка."},
        {changed("status", "deleted"), "Невалидна покупка."},
        {changed("week", "2026-01-32"), "Невалидна дата"},
        {changed("week", 20260105), "Невалидна дата"},
        {changed("week", "2026-01-06"), "Невалидна седмица на покупката."},
        {changed("days", Json::array()), "Невалидни купони."},
        {changed("days", "Обяд"), "Невалидни купони."},
        {day({{"lunch", "Специално меню"}, {"snack", false}}), "Невалидно меню."},
        {day({{"snack", false}}), "Невалидно меню."},
        {day({{"lunch", ""}, {"snack", 1}}), "Невалидно меню."},
        {day(nullptr), "Невалидно меню."},
        {changed("total", -1), "Невалидна сума."},
        {changed("total", 560.0), "Невалидна сума."},
        {changed("total", true), "Невалидна сума."},
        {changed("prices", extra_price), "Невалидни цени."},
        {changed("prices", missing_price), "Невалидни цени."},
        {changed("prices", text_price), "Невалидни цени."},
        {changed("prices", Json::array()), "Невалидни цени."},
        {changed("total", 561), "Цените не съответстват на сумата на покупката."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_sales(c.value); }), c.message) << json::storage(c.value).substr(0, 300);
}

// Revision 1 is the lowest allowed, and the four texts must be present. Two calls with the same
// arguments give equal entries, which the tests at an unchanged revision rely on.
Json entry(const char* id, int revision, bool archived = true) {
    return {{"requestId", id}, {"revision", revision}, {"archived", archived}, {"operator", "Мария"},
            {"note", "готово"},  {"at", "2026-01-05T10:00:00+02:00"},         {"operationId", "op-1"}};
}

// The version must be the number 1 for the list to count as an archive at all.
Json archive(Json entries) { return {{"requestArchiveVersion", 1}, {"requestArchives", std::move(entries)}}; }

TEST(ValidateProjection, MovesOnlyForward) {
    const Json old = archive({entry("R1", 2), entry("R2", 1)});
    // Raised revisions, new entries and member order are fine.
    Json reordered = Json::object();
    const Json r2 = entry("R2", 1);
    for (auto it = r2.rbegin(); it != r2.rend(); ++it) reordered[it.key()] = it.value();
    // Three moves at once: R3 is new, R1 rises from 2 to 3 and may therefore change archived, and
    // R2 stays at 1 with equal content in reversed member order.
    const Json moved = archive({entry("R3", 1), entry("R1", 3, false), reordered});
    EXPECT_EQ(validate_projection(moved, old), moved["requestArchives"]);
    // Without the version there is no archive, unless the old copy had one.
    EXPECT_EQ(validate_projection({{"requestArchives", {entry("R1", 1)}}}, Json::object()), Json::array());
    // Version 2 is treated like a missing one, and as the old cache has an archive, that is
    // refused and not read as empty.
    EXPECT_EQ(refusal([&] { validate_projection({{"requestArchiveVersion", 2}}, old); }),
              "Липсва поддържаният общ архив. Запазеното копие остава.");

    // Still at revision 2 but with another note: content may not change unless the revision rises.
    Json changed_note = entry("R1", 2);
    changed_note["note"] = "друго";
    const char* kStale = "Непълен или остарял общ архив. Запазеното копие остава.";
    // The stale cases are R1 going back from 2 to 1, R2 missing, and the changed note. The later
    // ones fail on the received list itself, before it is compared with the old cache, so they get
    // another sentence.
    const struct {
        Json received;
        const char* message;
    } cases[] = {
        {archive({entry("R1", 1), entry("R2", 1)}), kStale},
        {archive({entry("R1", 2)}), kStale},
        {archive({changed_note, entry("R2", 1)}), kStale},
        {{{"requestArchiveVersion", 1}}, "Непълен общ архив. Запазеното копие остава."},
        {archive({entry("R1", 2), entry("R1", 3)}), "Невалиден общ архив."},
        {archive({entry("R1", 0)}), "Невалиден общ архив."},
        {archive({entry("", 1)}), "Невалиден общ архив."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_projection(c.received, old); }), c.message) << json::storage(c.received);
}

TEST(ValidateProjection, EntryFieldsAreChecked) {
    const auto changed = [](const char* key, Json value) {
        Json e = entry("R1", 1);
        e[key] = std::move(value);
        return archive({e});
    };
    Json many = Json::array();
    // The ids differ, so only the count of 10001 can be refused. There is no old cache here, which
    // leaves the comparison out.
    for (int i = 0; i < 10001; ++i) many.push_back(entry(("R" + std::to_string(i)).c_str(), 1));
    EXPECT_EQ(refusal([&] { validate_projection(archive(many), Json::object()); }),
              "Непълен общ архив. Запазеното копие остава.");
    // A number in place of a boolean, a boolean in place of a revision, a note one character too
    // long, a null text and an entry that is a bare string.
    for (const Json& bad : {changed("archived", 1), changed("revision", true), changed("note", std::string(1001, 'x')),
                            changed("operationId", nullptr), Json(archive({"R1"}))})
        EXPECT_EQ(refusal([&] { validate_projection(bad, Json::object()); }), "Невалиден общ архив.")
            << json::storage(bad);
    // Exactly 1000 characters is still accepted, so the limit is inclusive.
    EXPECT_NO_THROW(validate_projection(changed("note", std::string(1000, 'x')), Json::object()));
}

// An unpaid record: its coupons of 360 and 200 add up to 560 cents, and the empty paidAt and
// settlement skip their checks.
Json paper_record(const char* id) {
    return {{"requestId", id},
            {"origin", "paper"},
            {"revision", 1},
            {"cents", 560},
            {"coupons",
             {{{"date", "2026-01-05"}, {"type", "Обяд"}, {"cents", 360}, {"reference", "a-1"}, {"origin", "paper"}},
              {{"date", "2026-01-06"}, {"type", "Закуска"}, {"cents", 200}, {"reference", "a-2"}, {"origin", "paper"}}}},
            {"createdAt", "2026-01-05T10:00:00+02:00"},
            {"paidAt", ""},
            {"paidBy", ""},
            {"paymentOperationId", ""},
            {"settlement", ""}};
}

// The member other stands for whatever else a snapshot holds and must not reach the result.
Json registry(Json records, Json closures = Json::array()) {
    return {{"commonTestRegistryVersion", 1}, {"registryRevision", 4}, {"environment", "production"},
            {"paperRecords", std::move(records)}, {"returnAttemptClosures", std::move(closures)}, {"other", 1}};
}

TEST(ValidateSnapshot, TheSharedRegistryWhereItApplies) {
    // With no variables set, the environment expected of the registry is production.
    const auto production = platform::fixed_env({});
    const Json closure = {{"state", "retired"}, {"requestId", "R9"}};
    Json paid = paper_record("R2");
    paid["paidAt"] = "2026-01-09T12:00:00Z";
    // The paper and cash parts, 0 and 560, add up to the total, which equals the cents of the
    // record.
    paid["settlement"] = {{"version", 1}, {"totalCents", 560}, {"paperCents", 0}, {"cashCents", 560}};
    Json cancelled = paper_record("R3");
    cancelled["cancelled"] = true;
    // The time is a whole number here, a form the week rule accepts beside text with a time zone.
    cancelled["cancellation"] = {{"reason", "грешка"}, {"cancelledAt", 1767225600000}};
    const Json received = registry({paper_record("R1"), paid, cancelled}, Json::array({closure}));
    // Unpaid, paid and cancelled records go through together, so the optional checks on payment,
    // settlement and cancellation are each met once.
    const Json members = validate_snapshot(received, production);
    EXPECT_EQ(json::storage(members),
              json::storage(Json{{"commonTestRegistryVersion", 1},
                                 {"registryRevision", 4},
                                 {"environment", "production"},
                                 {"paperRecords", received["paperRecords"]},
                                 {"returnAttemptClosures", {closure}}}));

    // The local synthetic mode has no shared registry, whatever was received.
    EXPECT_EQ(validate_snapshot(Json::object(), platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}})), Json::object());
    // The shared TEST copy expects its own environment.
    const auto common = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_COMMON_TEST", "1"}});
    // The registry that has just passed is refused when another environment is expected, although
    // nothing in it changed.
    EXPECT_EQ(refusal([&] { validate_snapshot(received, common); }),
              "API не потвърди общия TEST регистър. Последното копие се запазва.");
    Json test_registry = received;
    test_registry["environment"] = "common-test";
    EXPECT_NO_THROW(validate_snapshot(test_registry, common));
}

TEST(ValidateSnapshot, Refusals) {
    // The three helpers change one member at three depths: the registry, its single record, and
    // that record's second coupon. The first coupon stays valid, so the loop has to reach the
    // second.
    const auto top = [](const char* key, Json value) {
        Json r = registry(Json::array({paper_record("R1")}));
        r[key] = std::move(value);
        return r;
    };
    const auto record = [](const char* key, Json value) {
        Json p = paper_record("R1");
        p[key] = std::move(value);
        return registry(Json::array({p}));
    };
    const auto coupon = [](const char* key, Json value) {
        Json p = paper_record("R1");
        p["coupons"][1][key] = std::move(value);
        return registry(Json::array({p}));
    };
    Json cancelled = paper_record("R1");
    cancelled["cancelled"] = true;
    // A local time without an offset does not settle the moment, so the week rule refuses it;
    // paidAt is tried the same way below.
    cancelled["cancellation"] = {{"cancelledAt", "2026-01-07T10:00:00"}};
    const Json closure = {{"state", "retired"}, {"requestId", "R9"}};
    // Amounts fail in different places: 1000001 is over the limit for a record, 561 disagrees with
    // coupons worth 560, and a settlement of 60 and 560 exceeds its total of 560. Leaving out
    // createdAt's value gets the week rule's own sentence.
    const struct {
        Json received;
        const char* message;
    } cases[] = {
        {Json::object(), "API не потвърди общия TEST регистър. Последното копие се запазва."},
        {top("commonTestRegistryVersion", true), "API не потвърди общия TEST регистър. Последното копие се запазва."},
        {top("environment", "common-test"), "API не потвърди общия TEST регистър. Последното копие се запазва."},
        {top("registryRevision", -1), "Липсва ревизия на общия TEST регистър."},
        {top("registryRevision", "4"), "Липсва ревизия на общия TEST регистър."},
        {top("returnAttemptClosures", nullptr), "Непълен общ TEST регистър."},
        {registry({paper_record("R1"), paper_record("R1")}), "Нееднозначно хартиено връщане."},
        {record("origin", "google"), "Нееднозначно хартиено връщане."},
        {record("revision", 0), "Нееднозначно хартиено връщане."},
        {record("cents", 1000001), "Невалидна сума на хартиено връщане."},
        {record("coupons", Json::array()), "Невалидна сума на хартиено връщане."},
        {record("cents", 561), "Непроверени хартиени купони."},
        {coupon("cents", 0), "Непроверени хартиени купони."},
        {coupon("reference", ""), "Непроверени хартиени купони."},
        {coupon("date", "6.1.2026"), "Непроверени хартиени купони."},
        {record("createdAt", nullptr), "Липсва дата на операция."},
        {record("paidAt", "2026-01-09T12:00:00"), "Непроверена часова зона."},
        {registry(Json::array({cancelled})), "Непроверена часова зона."},
        {record("settlement", {{"version", 1}, {"totalCents", 560}, {"paperCents", 60}, {"cashCents", 560}}),
         "Несъгласувано прихващане. Нужно е сверяване."},
        {registry(Json::array(), Json::array({{{"state", "open"}, {"requestId", "R9"}}})), "Непроверено прекратяване на опит."},
        {registry(Json::array(), Json::array({{{"state", "retired"}}})), "Непроверено прекратяване на опит."},
        {registry(Json::array(), {closure, closure}), "Повторено прекратяване на опит."},
    };
    // Run in the production environment, where the registry applies; elsewhere the check could
    // return before it looked at these inputs.
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_snapshot(c.received, platform::fixed_env({})); }), c.message)
            << json::storage(c.received);
}

}  // namespace
}  // namespace mealtix
