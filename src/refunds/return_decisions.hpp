#pragma once
// Return decisions: staff resolve a request (name the local pupil it belongs to, and
// optionally the purchases it is refunded from) or reject it with a reason. A decision
// moves no money. On a request the shared ledger knows it is queued and delivered to
// the gateway; on a purely local request it is settled at once and also written into
// the request. One decision per request; a new one keeps the replaced one as `previous`.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::return_decisions {

inline constexpr const char* kBadReceipt = "Невалидно потвърждение за заявлението.";

// Creates the table (start-up; reads never create it).
void initialize(Store& store);

// Every decision record, in table order.
Json rows(Store& store);
// The decision stored for the request id.
std::optional<Json> stored(Store& store, const std::string& request_id);
// Whether the request's decision must still reach the gateway (pending or in conflict).
bool waits(Store& store, const std::string& request_id);

// The request row with the decision that applies to it: the stored one (from the records
// given, as rows() reads them) or the row's own shared decision.
Json apply(const Json& row, const Json& decisions);
// The refund view row of the request id, decision applied.
std::optional<Json> request(Store& store, const std::string& request_id);

// {students, request}: the pupils in the order a resolution offers them.
Json candidates(Store& store, const std::string& request_id);
// {purchases}: the purchases that can carry the open request.
Json purchase_candidates(Store& store, const std::string& request_id);
// The first chosen purchase candidate, once the ids name purchases of one pupil that
// cover every coupon of the request; else a refusal.
Json validate_binding(Store& store, const std::string& request_id, const Json& sale_ids);
// The same for a request row already read (with its decision applied).
Json validate_binding(Store& store, const Json& row, const Json& sale_ids);

// POST /api/return-decision {requestId, action, operator, note, studentId, saleIds}: {ok}.
Json save(Store& store, const Json& body);
// Sends the pending decisions, in table order; ends at the first lost connection.
void drain(Store& store, const refund_queue::Submit& submit);
// A decision in conflict goes back to pending under the same operation id: {ok}.
Json recheck(Store& store, const std::string& operation_id);
// A decision the gateway refused gives way to the one it replaced: {ok}.
Json dismiss_rejected(Store& store, const std::string& operation_id);

// The open decisions (pending or in conflict) as entries of the sync overview.
Json device_operations(Store& store);

// The Ratcliff–Obershelp similarity of two texts (by code points), 0 to 1.
double similarity(const std::string& a, const std::string& b);
// "mac_" + SHA-256 of the record's fields (keys sorted), without operationId and receipt.
std::string operation_id(const Json& record);

}  // namespace mealtix::return_decisions
