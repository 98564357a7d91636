#pragma once
// Today's cash at this till: the money taken and handed back on one local day, in
// all and per staff member, summed from the confirmed money differences that the
// audit log holds for sales, changes and cancellations. A new sale (each week of a
// monthly purchase too, counted as one sale) takes its total; a change or a monthly
// cancellation takes or hands back its difference; a cancellation (also the undo of
// the last sale) hands back the total; a refund payout hands back its cash part.
// CSV imports were paid for elsewhere.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::day_cash {

// POST /api/day-cash, body {date?: "YYYY-MM-DD"} (default: today on this computer):
// {date, totals: {sales, changes, cancellations, refunds, taken, returned, net},
//  staff: [{employee, sales, changes, cancellations, refunds, taken, returned, net}, ...] by name}.
Json day_cash(Store& store, const Json& body);

// The same for one day; reads only that day's events.
Json summary(Store& store, const std::string& date);

// The statement that reads one day's events (bound: the day, then the next day), for
// checking its query plan.
const std::string& day_events_sql();

}  // namespace mealtix::day_cash
