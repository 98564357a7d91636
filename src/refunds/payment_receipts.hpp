#pragma once
// A refund's cash payout against the shared ledger's receipt: the durable intent, its
// delivery, the conflict when anything disagrees, the reconciliation that alone
// confirms it, the review that closes a conflict, and the balance view of a record.
#include <exception>
#include <string>

#include "core/json.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::payment_receipts {

enum class Delivered { Next, Stop };

// "mac_" + SHA-256 hex of device|paid|request|a new UUID: a new identity per intent.
std::string new_operation_id(const std::string& device, const std::string& plan_request_id);

// Records a payout intent on the record (the caller has checked that one may be
// recorded and saves it): the operator, the settlement (null: plain cash), a new
// operation id, the device, what the shared ledger must confirm, the times now.
void intent(Json& record, const std::string& op, const Json& settlement, const std::string& device,
            const std::string& now);

// The "paid" job of a record and the operation id it is sent under.
Json job(const Json& record);
std::string operation_id(const Json& record, const std::string& device);

// A failure that left the delivery unconfirmed (the connection), as against a refusal.
bool connection_lost(const std::exception& error);

// The payout step of the refund drain for a record with a payout pending, no conflict
// and no review: version gates, submission of "paid" and its outcome, written on the
// record and saved. Stop: a lost connection, stored as paymentError; the drain ends there.
Delivered deliver(Store& store, Json& record, const Json& cache, const refund_queue::Submit& submit);

// Marks the payout in conflict with the message; evidence (when not null) is kept as
// a deep copy.
void conflict(Json& record, const std::string& message, const Json& evidence);

// The payment side of a record whose plan matches its shared refund record; true when
// it handled the record.
bool reconcile(Json& record, const Json& google_record);

// Closes the payout conflict of the open record with a staff member's note (one write
// transaction, audit event refund-payment-reviewed): {ok: true}.
Json review(Store& store, const std::string& request_id, const Json& note, const Json& op);

// The record as a refund balance: its plan overlaid by the record's own state.
Json view(const Json& record);

}  // namespace mealtix::payment_receipts
