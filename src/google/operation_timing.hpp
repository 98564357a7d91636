#pragma once
// How long each outbound operation has been on its way: when it was first recorded,
// when delivery was last tried, and the last stage confirmed to the user. The table
// operation_timings is created by the first record.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::operation_timing {

// Inside the caller's transaction (or one of its own): a new row keeps this moment as
// its start; an existing row only takes the new stage, and the attempt time when
// attempt is true. The start is never changed.
void record(Store& store, const std::string& key, const std::string& stage, bool attempt = false);

// startedAtMs and lastAttemptAtMs (milliseconds since the epoch, or null), with
// confirmedStage when a row exists. Reading never creates the table or a row.
Json read(Store& store, const std::string& key);

}  // namespace mealtix::operation_timing
