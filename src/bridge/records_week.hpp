#pragma once
// The records week that staff may sell into, guarded by a trusted clock: the latest
// date the shared ledger confirmed (ledger/trusted_clock), so a computer clock set back cannot reopen a past week.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::records_week {

std::string current_monday(Store& store);
// {recordsWeekMinimum, recordsWeekGoogleDate}
Json clock_status(Store& store);
// selectRecordsWeek: {ok, weekStart, previousWeek, localOnly}
Json select(Store& store, const Json& data);

}  // namespace mealtix::records_week
