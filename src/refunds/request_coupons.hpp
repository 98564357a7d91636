#pragma once
// The coupons a request's coupon text asks for, and which bought coupon answers them.
#include <string>
#include <utility>
#include <vector>

namespace mealtix::request_coupons {

// The (date, type) pairs a coupon text asks for, in text order; the weekday names are
// ignored and the older menu names read as today's.
std::vector<std::pair<std::string, std::string>> wanted(const std::string& coupon_text);

// Whether a bought coupon type answers a wanted type (the special group takes any
// special lunch).
bool matches(const std::string& bought, const std::string& wanted);

}  // namespace mealtix::request_coupons
