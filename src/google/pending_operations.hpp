#pragma once
// Whether any outbound queue still holds work to deliver, so that polling goes on
// while the till is idle. Each queue's owner contributes its test; start-up lists
// them (after the parent-order completions, which come first) and hands the list to
// the sync scheduler.
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::pending_operations {

// A recorded parent-order checkout whose completion is due now. Only reads; the
// table may be missing.
bool parent_completion_pending(Store& store);
store_checks::Check parent_completion_check();

// True as soon as one test holds, tried in the list's order.
bool pending(const store_checks::Checks& checks, Store& store);

}  // namespace mealtix::pending_operations
