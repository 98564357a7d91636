#pragma once
// Where returned coupons are known from: the refund records of the cached shared
// snapshot and the plans of the open local refund queue records. Selling, the week
// views, the edit guard and the refund checks all read them here, so that each asks
// the same question the same way.
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_sources {

// The cached snapshot without its list of sales (the ledger holds its own copies of
// them), or the empty default (no requests, no records, lastSuccess "") while none is
// stored. Parsed once per stored text and shared until the stored text changes.
std::shared_ptr<const Json> snapshot(Store& store);

struct Sources {
    std::shared_ptr<const Json> cache;  // as snapshot() gives it
    // Open refund queue records (whole bodies, without processClosedAt), in table order.
    Json queue = Json::array();
    // The Google refund records of the cache.
    const Json& records() const;
};

// Open refund queue records (whole bodies, without processClosedAt), in table order.
Json queue(Store& store);

// Both; empty while the cache and the refund queue do not exist in this ledger.
Sources read(Store& store);
// The same over a snapshot already read.
Sources read(Store& store, std::shared_ptr<const Json> cache);

// Which local plans count besides the Google refund records: every open one (a refund
// still waiting for Google already holds its coupons) or only the confirmed ones.
enum class Plans { open, synced };

// The returned coupons by the Google identity of their sale (remoteId, else id), each
// list in source order: the coupons of every record and counted plan that is not
// cancelled and whose request has no cancelled counted local plan.
std::map<std::string, Json> returned(const Sources& sources, Plans plans);

}  // namespace mealtix::refund_sources
