/*
 * Checks the kitchen count against a small hand-made list of sales, and the report's date fields
 * against fixed moments in two time zones. The helpers build sales that fill a single day and cut
 * a day or class down to its counters, so an expectation is one row of six numbers. The list mixes
 * sales that must count with ones that must not, and the totals show which were taken. The clock
 * is passed in, so the results do not depend on when the tests run.
 */
#include "bridge/coupon_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

// A sale in the page's shape with one day filled; the other days are empty.
Json sale(const std::string& cls, int day, const std::string& lunch, bool snack, Json returned = Json::array(),
          Json transfer = nullptr) {
    Json s = Json::object();
    s["transferState"] = transfer;
    s["classLetter"] = cls;
    Json days = Json::array();
    // All five days are written out, the unused ones with empty values, so a coupon counted under
    // the wrong day would show up in a total that should be zero.
    for (int i = 0; i < 5; ++i) {
        Json d = Json::object();
        d["name"] = "";
        d["lunch"] = i == day ? lunch : "";
        d["snack"] = i == day && snack;
        d["returned"] = i == day ? returned : Json::array();
        days.push_back(d);
    }
    s["days"] = days;
    return s;
}

// The total is given on its own instead of being summed from the lunches, so an error in
// totalLunch is not hidden by the expectation.
Json counters(int regular, int p, int kf, int kb, int snack, int total) {
    return Json{{"regularLunch", regular}, {"p", p}, {"kf", kf}, {"kb", kb}, {"snack", snack}, {"totalLunch", total}};
}

// Drops the name and the class list and copies the counters in the same order as counters() writes
// them, so the two objects can be compared directly.
Json only_counters(const Json& o) {
    Json out = Json::object();
    for (const char* key : {"regularLunch", "p", "kf", "kb", "snack", "totalLunch"}) out[key] = o[key];
    return out;
}

// Returns a reference into day, which must outlive it. A missing class throws, so the test fails
// with the letter in the message.
const Json& class_of(const Json& day, const std::string& letter) {
    for (const Json& c : day["classes"])
        if (c["classLetter"] == letter) return c;
    throw std::runtime_error("no class " + letter);
}

TEST(KitchenDays, CountsKnownClassesLessReturnsAndConflicts) {
    Json sales = Json::array();
    sales.push_back(sale("А", 0, "Обяд", true));
    // A pending transfer still counts; the "conflict" one further down does not.
    sales.push_back(sale("А", 0, "Кебапче", false, Json::array(), "pending"));
    sales.push_back(sale("2Б", 0, "Пържола", false));
    sales.push_back(sale("2Д", 0, "Обяд", true));                          // no second-grade Д in the kitchen
    sales.push_back(sale("Е", 0, "Обяд", true));                           // no first-grade Е either
    sales.push_back(sale("А", 0, "Обяд", true, Json::array(), "conflict"));  // a refused transfer
    sales.push_back(sale("Б", 1, "Кюфте", true, Json::array({"Кюфте"})));   // lunch returned, snack kept
    // The reverse of the sale above: the snack is returned and the lunch stays, so Wednesday
    // expects one "Кюфте", a total of 1 and no snack.
    sales.push_back(sale("В", 2, "Кюфте", true, Json::array({"Закуска"})));
    sales.push_back(nullptr);                                             // junk is ignored

    const Json days = coupon_report::kitchen_days(sales, coupon_report::kClasses);
    ASSERT_EQ(days.size(), 5u);

    const Json& monday = days[0];
    EXPECT_EQ(monday["name"], "Понеделник");
    // Three sales count on Monday: "Обяд" and "Кебапче" from А and "Пържола" from 2Б make a total
    // of 3. The one snack comes from the first sale; those of 2Д, Е and the conflict are left out.
    EXPECT_EQ(only_counters(monday), counters(1, 1, 0, 1, 1, 3));
    // The classes add up to the day: 2 lunches here and 1 in 2Б give Monday's 3.
    EXPECT_EQ(only_counters(class_of(monday, "А")), counters(1, 0, 0, 1, 1, 2));
    EXPECT_EQ(only_counters(class_of(monday, "2Б")), counters(0, 1, 0, 0, 0, 1));

    // The returned "Кюфте" takes away both its own counter and the total, while the snack of the
    // same sale remains.
    EXPECT_EQ(only_counters(days[1]), counters(0, 0, 0, 0, 1, 0));
    EXPECT_EQ(only_counters(class_of(days[1], "Б")), counters(0, 0, 0, 0, 1, 0));
    EXPECT_EQ(only_counters(class_of(days[2], "В")), counters(0, 0, 1, 0, 0, 1));
    // No sale touches Friday, yet the day is present with zeros.
    EXPECT_EQ(only_counters(days[4]), counters(0, 0, 0, 0, 0, 0));

    // The member order the page reads.
    std::vector<std::string> keys;
    // Comparing the keys as a list checks their order too, which comparing the counters by name
    // would not show.
    for (const auto& [key, value] : monday.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "regularLunch", "p", "kf", "kb", "snack", "totalLunch",
                                              "classes"}));
    std::vector<std::string> classes;
    for (const Json& c : monday["classes"]) classes.push_back(c["classLetter"].get<std::string>());
    EXPECT_EQ(classes, coupon_report::kClasses);
    keys.clear();
    for (const auto& [key, value] : monday["classes"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"classLetter", "regularLunch", "p", "kf", "kb", "snack", "totalLunch"}));
}

using test_support::LocalZone;

// The weekday and the printed time must both come from local time. In "EET-2" the POSIX sign means
// two hours ahead of UTC, so Sunday 22:30 UTC is Monday 00:30 there and today is 0, not -1.
TEST(Kitchen, TodayIndexAndTimeByTheLocalClock) {
    struct Case {
        const char* zone;
        sys_seconds utc;
        int today;
        const char* generated;
    };
    const Case cases[] = {
        {"UTC0", sys_days{2026y / March / 2} + 9h + 5min, 0, "02.03.2026 09:05"},      // Monday
        {"UTC0", sys_days{2026y / March / 6} + 23h + 59min, 4, "06.03.2026 23:59"},    // Friday
        {"UTC0", sys_days{2026y / March / 7} + 12h, -1, "07.03.2026 12:00"},           // Saturday
        {"UTC0", sys_days{2026y / March / 8} + 12h, -1, "08.03.2026 12:00"},           // Sunday
        // Friday evening in UTC is already Saturday two hours east.
        {"EET-2", sys_days{2026y / March / 6} + 23h + 30min, -1, "07.03.2026 01:30"},
        {"EET-2", sys_days{2026y / March / 8} + 22h + 30min, 0, "09.03.2026 00:30"},
    };
    for (const Case& c : cases) {
        // The zone is set before kitchen reads the local time and stays in scope until the end of
        // the case.
        LocalZone zone(c.zone);
        // The lambda stands for the system clock and returns the moment of the case. With no sales
        // at all the report must still have its five days.
        const Json report = coupon_report::kitchen(Json::array(), [&] { return clock::TimePoint{c.utc}; });
        SCOPED_TRACE(c.generated);
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["todayIndex"], c.today);
        EXPECT_EQ(report["generatedAt"], c.generated);
        EXPECT_EQ(report["days"].size(), 5u);
    }
}

}  // namespace
}  // namespace mealtix
