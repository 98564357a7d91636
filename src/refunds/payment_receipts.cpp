#include "refunds/payment_receipts.hpp"

namespace mealtix::payment_receipts {

// Placeholders until the payout is built: nothing is delivered or reconciled.
Delivered deliver(Store&, Json&, const Json&, const refund_queue::Submit&) { return Delivered::Next; }

void conflict(Json& record, const std::string& message, const Json& evidence) {
    record["paymentConflict"] = true;
    record["paymentError"] = message;
    if (!evidence.is_null()) record["paymentRemoteEvidence"] = evidence;
}

bool reconcile(Json&, const Json&) { return false; }

Json view(const Json& record) { return record; }

}  // namespace mealtix::payment_receipts
