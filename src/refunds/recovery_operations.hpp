#pragma once
// Retiring the transfer of a local purchase that the shared ledger never accepted, so
// that the purchase is cancelled here instead: staff ask the gateway, under a new
// operation id, to fence every unaccepted part's transfer; only a "retired" receipt for
// exactly those sales cancels them and closes their transfers. Also the open device
// operations that the sync overview lists after the purchases.
#include <functional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::recovery_operations {

inline constexpr const char* kTable = "transfer_retirements";

void initialize(Store& store);

// operationId, saleId, operator, note: {ok, operationId, state}.
Json submit(Store& store, const Json& data);

// The gateway's "multiTill" for one job; the reply as received.
using Send = std::function<Json(Store&, const Json& job)>;
// Sends the pending retirements in order while the snapshot supports them.
void drain(Store& store, const Send& send);

// Acknowledges an "applied" or "conflict" outcome: {ok: true}.
Json review(Store& store, const std::string& id, const Json& op, const Json& note);

// The retirement and archive operations of this device that are still open, in the
// overview's item shape.
Json overview(Store& store);

bool pending(Store& store);
Json rows(Store& store);

}  // namespace mealtix::recovery_operations
