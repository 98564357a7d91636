#pragma once
// The one shape of the retirement queues: a client-chosen operation id, the body as
// stored and sent (sorted keys), a state and the gateway's receipt. A row is "pending"
// until the gateway answers; only "retired" closes its target, "applied" and
// "conflict" wait for an employee's review. Each retirement module names its table and
// what its target is; this module keeps the rows, the delivery loop and the review.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::retirement_queue {

struct Row {
    std::string id;
    Json body;
    std::string state;
    Json receipt;  // null until one arrives
};

void initialize(Store& store, const char* table);
std::optional<Row> find(Store& store, const char* table, const std::string& id);
// Every readable row, in insertion order.
std::vector<Row> all(Store& store, const char* table);
// Each row as {id, body, state, receipt}, in insertion order.
Json rows(Store& store, const char* table);
bool any_pending(Store& store, const char* table);
// Inserts the body "pending" (inside the caller's transaction).
void insert(Store& store, const char* table, const std::string& id, const Json& body);
// The row takes the receipt's state and the receipt (inside the caller's transaction).
void settle(Store& store, const char* table, const std::string& id, const Json& receipt);

// Whether the value is text that is not blank and has at most max characters.
bool filled_within(const Json& value, std::size_t max);
// The operation-id form: 10 to 120 letters, digits, "-" and "_".
bool operation_id(const Json& value);
// Whether the feature version of the cached snapshot is 1.
bool feature_on(Store& store, const char* version);

struct Delivery {
    // The gateway call for one body; runs with no write transaction open.
    std::function<Json(Store&, const Row&)> send;
    // Checks the reply against the row; a RuleError refuses it.
    std::function<void(const Row&, const Json& reply)> check;
    // For a "retired" reply, inside the transaction that settles the row: closes the
    // target locally or refuses (RuleError), which leaves the row pending.
    std::function<void(Store&, const Row&, const Json& reply)> close;
};
// Sends the pending rows in order; the first failure of any kind leaves its row
// pending and ends the pass, so the next cycle sends the same body again.
void drain(Store& store, const char* table, const Delivery& delivery);

struct Review {
    const char* not_settled;  // the refusal while the row is not "applied" or "conflict"
    // The audit event of the review, inside its transaction.
    std::function<void(Store&, const Row&, const std::string& op, const std::string& note)> log;
};
// Acknowledges an "applied" or "conflict" outcome with a note: {ok: true}.
Json review(Store& store, const char* table, const std::string& id, const Json& op, const Json& note,
            const Review& how);

}  // namespace mealtix::retirement_queue
