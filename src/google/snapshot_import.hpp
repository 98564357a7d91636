#pragma once
// Accepting a received copy of the shared ledger: every check first, then one write
// transaction that binds the shared sales, moves the trusted clock, proves the local
// copies, merges the refund queue and replaces the stored snapshot. A refusal anywhere
// leaves the stored snapshot and the ledger as they were.
#include <chrono>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::snapshot_import {

// The refund queue's side of the merge, filled by the refunds. Without `refunds`
// nothing is merged.
struct RefundQueue {
    // The open refund queue records.
    std::function<Json(Store&)> refunds;
    // Writes one record back.
    std::function<void(Store&, const Json& refund)> save;
    // A payout already made locally meets another plan: records the conflict on the refund.
    std::function<void(Store&, Json& refund, const std::string& message, const Json& record)> conflict;
    // The shared payout receipt settles the refund's payment; true when it did.
    std::function<bool(Store&, Json& refund, const Json& record)> reconcile;
};

struct ImportHooks {
    RefundQueue refund_queue;
    // After the commit, with the received sales: the sale-change queue's own reconcile.
    std::function<void(Store&, const Json& sales)> reconcile_sale_changes;
};

// Where the time of one import went.
struct ImportTimes {
    std::chrono::steady_clock::duration total{};
    std::chrono::steady_clock::duration locked{};  // inside the write transaction
};

// The stored snapshot object after acceptance; a RuleError with the reason otherwise.
// Runs on the sync worker under the sync lock, or for an exchange file on a request
// thread without it: the checks against the previous snapshot are repeated inside the
// transaction when another import replaced it meanwhile.
Json import_snapshot(Store& store, const Json& result, const platform::Env& env, const ImportHooks& hooks = {},
                     ImportTimes* times = nullptr);

}  // namespace mealtix::snapshot_import
