/*
 * Counts the lunches and snacks the kitchen has to prepare, by weekday and class. The counting
 * starts from a complete grid of zeros, so days and classes without sales still appear, and then
 * adds a coupon both to its class and to the whole day. Sales in transfer conflict, sales of
 * classes outside the given list and malformed entries are passed over without an error. The
 * report wraps that grid with the date and weekday of the local clock.
 */
#include "bridge/coupon_report.hpp"

#include <algorithm>
#include <array>

#include "ledger/sale_view.hpp"

namespace mealtix::coupon_report {

namespace {

// Menu texts and the counter each one feeds; shared with the page's own report.
struct Menu {
    const char* text;
    const char* key;
};
constexpr std::array<Menu, 5> kMenus = {{
    {"Обяд", "regularLunch"},
    {"Пържола", "p"},
    {"Кюфте", "kf"},
    {"Кебапче", "kb"},
    {"Закуска", "snack"},
}};
// The order here is the order of the members in the output. totalLunch has no menu text of its
// own; it grows with any of the four lunches.
constexpr std::array<const char*, 6> kCounters = {"regularLunch", "p", "kf", "kb", "snack", "totalLunch"};

// Appends to the object it is given, so a name or classLetter set beforehand stays in front of the
// counters.
Json zero_counters(Json out) {
    for (const char* key : kCounters) out[key] = 0;
    return out;
}

// The counter must already hold a number, so zero_counters has to run before this.
void add(Json& counters, const char* key) { counters[key] = counters[key].get<int>() + 1; }

// Texts must match exactly. Null means no lunch to count: an empty or unknown text, or "Закуска",
// which is counted through the snack flag instead.
const char* lunch_key(const Json& lunch) {
    if (!lunch.is_string()) return nullptr;
    const std::string& text = lunch.get_ref<const std::string&>();
    for (const Menu& m : kMenus)
        if (text == m.text && std::string_view(m.key) != "snack") return m.key;
    return nullptr;
}

// Anything but a list means that nothing was returned.
bool in_list(const Json& list, std::string_view type) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == type; });
}

}  // namespace

Json kitchen_days(const Json& sales, const std::vector<std::string>& classes) {
    Json days = Json::array();
    for (int index = 0; index < 5; ++index) {
        Json day = Json::object();
        day["name"] = sale_view::kDayNames[index];
        day = zero_counters(std::move(day));
        Json per_class = Json::array();
        for (const std::string& c : classes) {
            Json entry = Json::object();
            entry["classLetter"] = c;
            per_class.push_back(zero_counters(std::move(entry)));
        }
        day["classes"] = std::move(per_class);
        days.push_back(std::move(day));
    }
    if (!sales.is_array()) return days;

    // Each sale is read once and counted into the days it has.
    for (const Json& sale : sales) {
        if (!sale.is_object()) continue;
        const Json& transfer = json::member(sale, "transferState");
        if (transfer.is_string() && transfer.get_ref<const std::string&>() == "conflict") continue;
        const Json& letter = json::member(sale, "classLetter");
        if (!letter.is_string()) continue;
        const auto found = std::find(classes.begin(), classes.end(), letter.get_ref<const std::string&>());
        if (found == classes.end()) continue;
        // The class entries were built in the order of classes, so the position found there also
        // selects the entry within a day.
        const std::size_t class_index = static_cast<std::size_t>(found - classes.begin());
        const Json& days_of_sale = json::member(sale, "days");
        if (!days_of_sale.is_array()) continue;

        // A shorter list fills just the days it has, and entries past the fifth are ignored.
        for (std::size_t index = 0; index < 5 && index < days_of_sale.size(); ++index) {
            const Json& entry = days_of_sale[index];
            if (!entry.is_object()) continue;
            Json& day = days[index];
            Json& counters = day["classes"][class_index];
            const Json& returned = json::member(entry, "returned");

            const Json& lunch = json::member(entry, "lunch");
            // A key is found for text alone, so get_ref on lunch is reached with a string.
            if (const char* key = lunch_key(lunch); key && !in_list(returned, lunch.get_ref<const std::string&>())) {
                for (Json* target : {&counters, &day}) {
                    add(*target, key);
                    add(*target, "totalLunch");
                }
            }
            // The snack is judged apart from the lunch and does not enter totalLunch: with "Кюфте"
            // returned, the snack of that day still counts.
            if (json::member(entry, "snack") == true && !in_list(returned, "Закуска")) {
                add(counters, "snack");
                add(day, "snack");
            }
        }
    }
    return days;
}

Json kitchen(const Json& sales, const clock::Now& now) {
    // The clock is read once, so the weekday and the printed time cannot fall on different sides
    // of midnight.
    const clock::TimePoint t = now();
    // Local wall-clock fields: YYYY-MM-DDTHH:MM:SS...
    const std::string local = clock::local_naive(t);
    const auto today = clock::date(local.substr(0, 10));
    const unsigned weekday = std::chrono::weekday{std::chrono::sys_days{today}}.iso_encoding();  // 1 = Monday

    Json out = Json::object();
    out["ok"] = true;
    // Monday is 1 and becomes 0, Friday is 5 and becomes 4; Saturday and Sunday give -1.
    out["todayIndex"] = weekday <= 5 ? static_cast<int>(weekday) - 1 : -1;
    // "2026-03-02T09:05:00" is cut into 02, 03, 2026 and 09:05, giving "02.03.2026 09:05".
    out["generatedAt"] = local.substr(8, 2) + "." + local.substr(5, 2) + "." + local.substr(0, 4) + " " +
                         local.substr(11, 5);
    out["days"] = kitchen_days(sales, kClasses);
    return out;
}

}  // namespace mealtix::coupon_report
