#pragma once
// Named tests over the ledger, contributed by the module that owns the tables a test
// reads, for code below it that must not read those tables itself. Start-up assembles
// the lists and hands them down: the restore blockers now, the sync cycle's pending
// work and the overview's queues next.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::store_checks {

// True when what the label names is in the ledger.
struct Check {
    std::string label;
    std::function<bool(Store&)> holds;
};
using Checks = std::vector<Check>;

// The labels of the checks that hold, in the list's order (a label may come twice).
Json labels(const Checks& checks, Store& store);

// For queue owners: whether their table exists and has a row whose `state` is one of
// states, or with `outside`, a row whose state is none of them (also no state at all).
bool row_in_state(Store& store, std::string_view table, std::initializer_list<const char*> states);
bool row_outside_states(Store& store, std::string_view table, std::initializer_list<const char*> states);

}  // namespace mealtix::store_checks
