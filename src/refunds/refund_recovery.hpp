#pragma once
// Retiring a refused refund processing attempt: staff ask the gateway, under a new
// operation id, to fence the old attempt; only a "retired" receipt for exactly that
// attempt closes the refund queue record, after which the request may be processed anew.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_recovery {

inline constexpr const char* kTable = "refund_attempt_retirements";

void initialize(Store& store);

// operationId, requestId (the refund queue record's), operator, note: {ok, state}.
Json submit(Store& store, const Json& data);

// The gateway's "multiTill" for one job; the reply as received.
using Send = std::function<Json(Store&, const Json& job)>;
// Sends the pending retirements in order while the snapshot supports them.
void drain(Store& store, const Send& send);

// Acknowledges an "applied" or "conflict" outcome: {ok: true}.
Json review(Store& store, const std::string& id, const Json& op, const Json& note);

bool pending(Store& store);
Json rows(Store& store);

}  // namespace mealtix::refund_recovery
