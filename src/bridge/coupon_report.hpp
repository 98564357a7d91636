#pragma once
// The kitchen's daily counts per class and menu, less returned coupons.
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace mealtix::coupon_report {

// The fixed class order of the report.
inline const std::vector<std::string> kClasses = {"А", "Б", "В", "Г", "Д", "2А", "2Б", "2В", "2Г"};

// Five day objects over sales in the page's shape.
Json kitchen_days(const Json& sales, const std::vector<std::string>& classes);
// {ok, todayIndex, generatedAt, days}
Json kitchen(const Json& sales, const clock::Now& now = clock::system_now);

}  // namespace mealtix::coupon_report
