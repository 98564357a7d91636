#pragma once
// The week of an operation: the Monday of the day on which it happened in the
// school's calendar zone. Revenue and the paper-return registry count by it.
#include <string>

#include "core/json.hpp"

namespace mealtix::operation_week {

// value: milliseconds since the epoch, a YYYY-MM-DD date, or an ISO date-time with an
// offset or a final Z. Returns the Monday as YYYY-MM-DD. Fails with
// RuleError("Липсва дата на операция.") for null or empty text,
// RuleError("Непроверена часова зона.") for a date-time without offset, and
// RuleError("Невалидна дата") for anything else that cannot be read or lies outside
// the years 1748 to 2191.
std::string week_of(const Json& value);

}  // namespace mealtix::operation_week
