#pragma once
// A refund's cash payout against the shared ledger's receipt: the durable intent, its
// delivery, the conflict when anything disagrees, the reconciliation that alone
// confirms it, the review that closes a conflict, and the balance view of a record.
#include <string>

#include "core/json.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::payment_receipts {

enum class Delivered { Next, Stop };

// The payout step of the refund drain for a record with a payout pending, no conflict
// and no review: version gates, submission of "paid" and its outcome, written on the
// record (the drain saves it). Stop: a lost connection, stored as paymentError; the
// drain ends there.
Delivered deliver(Store& store, Json& record, const Json& cache, const refund_queue::Submit& submit);

// Marks the payout in conflict with the message; evidence (when not null) is kept as
// a deep copy.
void conflict(Json& record, const std::string& message, const Json& evidence);

// The payment side of a record whose plan matches its shared refund record; true when
// it handled the record.
bool reconcile(Json& record, const Json& google_record);

// The record as a refund balance.
Json view(const Json& record);

}  // namespace mealtix::payment_receipts
