#pragma once
// The trusted clock: the latest instant the shared ledger confirmed in a snapshot it
// exported, kept in records_week_clock. It only moves forward, so a computer clock set
// back cannot reopen a past records week.
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::trusted_clock {

struct Confirmed {
    clock::TimePoint instant;
    std::string sofia_date;  // YYYY-MM-DD of the instant in Sofia
};

// Inside the transaction that accepts a snapshot, with its exportedAt: a text of at most
// 64 characters with an offset, later than the stored instant, becomes the new one;
// anything else is ignored.
void observe_google_time(Store& store, const Json& value);

// The stored instant, or nullopt while nothing was confirmed.
std::optional<Confirmed> confirmed(Store& store);

}  // namespace mealtix::trusted_clock
