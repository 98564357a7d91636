#pragma once
// The refund queue: one record per refund under its request id, which carries the
// accepted plan, its delivery, its cancellation and its payout. A record is never
// deleted; a record closed by a retirement (processClosedAt) stays as history.
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_queue {

// Creates the table on first use (inside the caller's transaction when one is open).
void ensure_table(Store& store);

// Open records (without processClosedAt), whole bodies, in table order.
Json refunds(Store& store);
// The open record under the request id.
std::optional<Json> open_record(Store& store, const std::string& request_id);
// The record stored under the request id, closed or not.
std::optional<Json> stored_record(Store& store, const std::string& request_id);
// Writes (insert or replace) the record under its requestId.
void save(Store& store, const Json& record);

// Sends one job to the shared ledger under the operation id and answers its checked
// receipt (operationId and state pending, applied or conflict); runs with no write
// transaction open. A lost connection is a GoogleConnectionError; other failures are
// RuleErrors with their message.
using Submit = std::function<Json(const std::string& operation_id, const Json& job)>;

}  // namespace mealtix::refund_queue
