#pragma once
// Dates of the history views. Cancellation times are taken only from kept evidence
// and never made up: what cannot be read is shown as missing (empty text).
#include <string>

#include "core/json.hpp"

namespace mealtix::history_dates {

// An ISO 8601 date-time with offset, or empty text. Milliseconds since the epoch
// give UTC; an ISO text with offset is kept as written; "DD.MM.YYYY HH:MM[:SS]" is
// Sofia time. Booleans, dates without time and naive ISO times give empty text.
std::string known_date(const Json& value);

// The cancellation time of a sale, or empty text: the local cancel event's `at`,
// the sale's `cancelledAt`, the latest cancel entry of the change history (the given
// one when it is a list, else the sale's own), or the cancellation column of a
// Google copy's sheet row kept in `googleRevision`.
std::string cancellation_date(const Json& sale, const Json& local_event, const Json& history);

// The Sofia calendar date (YYYY-MM-DD) of a history page entry, or empty text.
std::string history_date(const Json& entry);

}  // namespace mealtix::history_dates
