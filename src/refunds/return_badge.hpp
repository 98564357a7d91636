#pragma once
// The dashboard's count of refund requests that still wait for a decision or a refund.
#include "core/json.hpp"

namespace mealtix::return_badge {

// {available, count} over the refund view's rows; {available: false} until a snapshot
// was received, when the rows are not a list, or on any failure while counting.
Json projection(const Json& rows, bool snapshot_received);

}  // namespace mealtix::return_badge
