#pragma once
// Recording a refund's cash payout at the till, alone or several of one pupil together:
// every check inside one write transaction, then the durable intent that the refund
// drain delivers. A till never records a second payout for a refund it has marked.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_payouts {

// One payout (settlement null: all in cash), in its own write transaction or the
// caller's: {ok, queued: true} or {ok, alreadyPaid: true}.
Json paid(Store& store, const std::string& request_id, const Json& op, const Json& settlement);

// Several refunds of one pupil, all or nothing: items [{requestId, cents, student,
// className, settlement?}] -> {ok, queued, records (their refund balances), recordedAt,
// operator}.
Json paid_group(Store& store, const Json& items, const Json& op);

}  // namespace mealtix::refund_payouts
