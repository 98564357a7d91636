#pragma once
// The table of return decisions and their delivery: one decision per request id, the
// decision that applies to a request row, sending the pending ones to the gateway, and
// staff's re-check or dismissal of one the gateway refused. Choosing and saving a
// decision is return_decisions' work.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::return_decision_queue {

inline constexpr const char* kBadReceipt = "Невалидно потвърждение за заявлението.";

// Creates the table (start-up; reads never create it).
void initialize(Store& store);

// Every decision record, in table order.
Json rows(Store& store);
// The decision stored for the request id.
std::optional<Json> stored(Store& store, const std::string& request_id);
// Stores the record under its requestId, replacing the one there (inside the caller's
// transaction).
void put(Store& store, const Json& record);
// Whether the request's decision must still reach the gateway (pending or in conflict).
bool waits(Store& store, const std::string& request_id);

// The request row with the decision that applies to it: the stored one (among the
// records given, as rows() reads them) or the row's own shared decision. A shared
// rejection always wins; a delivered local decision gives way to the shared one.
Json apply(const Json& row, const Json& decisions);

// Sends the pending decisions, in table order, each outcome saved on its own; ends at
// the first lost connection. Nothing while the gateway does not take decisions.
void drain(Store& store, const refund_queue::Submit& submit);
// A decision in conflict goes back to pending under the same operation id: {ok}.
Json recheck(Store& store, const std::string& operation_id);
// A decision the gateway refused by its receipt gives way to the one it replaced: {ok}.
Json dismiss_rejected(Store& store, const std::string& operation_id);

// The open decisions (pending or in conflict) as entries of the sync overview.
Json device_operations(Store& store);

// "mac_" + SHA-256 of the record's fields (keys sorted), without operationId and receipt.
std::string operation_id(const Json& record);

}  // namespace mealtix::return_decision_queue
