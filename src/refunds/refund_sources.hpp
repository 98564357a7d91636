#pragma once
// Where returned coupons are known from: the refund records of the cached shared
// snapshot and the plans of the local refund queue. Selling reads both to leave
// returned coupons out and to guard edits.
#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_sources {

struct Sources {
    // Refund records of the cached snapshot, each with requestId, cancelled and coupons.
    Json records = Json::array();
    // Local refund queue records, each {plan, syncStatus}; plan has requestId, cancelled, coupons.
    Json queue = Json::array();
};

// Both lists; empty while the cache and the refund queue do not exist in this ledger.
Sources read(Store& store);

}  // namespace mealtix::refund_sources
