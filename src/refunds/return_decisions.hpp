#pragma once
// Return decisions: staff resolve a request (name the local pupil it belongs to, and
// optionally the purchases it is refunded from) or reject it with a reason. A decision
// moves no money. On a request the shared ledger knows it waits in the decision queue
// for the gateway; on a purely local request it is settled at once and also written
// into the request. A new decision keeps the one it replaces as `previous`.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "refunds/return_decision_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::return_decisions {

using return_decision_queue::apply;
using return_decision_queue::device_operations;
using return_decision_queue::dismiss_rejected;
using return_decision_queue::drain;
using return_decision_queue::recheck;
using return_decision_queue::rows;

// The refund view row of the request id, decision applied.
std::optional<Json> request(Store& store, const std::string& request_id);

// {students, request}: the pupils in the order a resolution offers them (same class
// first, then by similarity of the name, then by name).
Json candidates(Store& store, const std::string& request_id);
// {purchases}: the purchases that can carry the open request.
Json purchase_candidates(Store& store, const std::string& request_id);
// The first chosen purchase candidate, once the ids name purchases of one pupil that
// cover every coupon of the request; else a refusal.
Json validate_binding(Store& store, const std::string& request_id, const Json& sale_ids);
// The same for a request row already read (with its decision applied).
Json validate_row_binding(Store& store, const Json& row, const Json& sale_ids);

// POST /api/return-decision {requestId, action, operator, note, studentId, saleIds}: {ok}.
Json save(Store& store, const Json& body);

// The Ratcliff–Obershelp similarity of two texts (by code points), 0 to 1.
double similarity(const std::string& a, const std::string& b);

}  // namespace mealtix::return_decisions
