#pragma once
// Reads around selling: the duplicate check before a sale and a pupil's
// still-usable coupons in a date range.
#include <string>

#include "core/json.hpp"

namespace mealtix {
namespace rpc {
struct Context;
}
}

namespace mealtix::coupon_availability {

// {matches, signature} for the pupil's active sales of the current week.
Json duplicate_check(rpc::Context& bridge, const std::string& student, const Json& days, const std::string& exclude_id);
// getStudentCouponAvailability: {ok, purchases}
Json availability(rpc::Context& bridge, const Json& data);

}  // namespace mealtix::coupon_availability
