#pragma once
// The one delivery loop that every outbound queue shares. A queue is a table whose
// rows were committed with the local change they belong to; each due row is sent in
// insertion order with no write transaction open, the reply is stored on the row in
// a short transaction of its own, and a refusal or lost reply is written on the row.
// The queue names its table, which rows are due, how a row is sent, how a reply is
// checked and what it writes; the helper imposes no column of its own.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::outbound_queue {

// One row as read just before its delivery: the configured columns by name (text,
// integer, real or null).
struct Row {
    std::int64_t rowid = 0;
    Json columns = Json::object();
    const Json& operator[](const char* column) const { return columns.at(column); }
    // A text column ("" when null); parsed: the column's JSON text.
    std::string text(const char* column) const;
    Json parsed(const char* column) const;
};

// Column values to write on the row, in this order. Text, numbers, booleans and null
// are stored as they are; objects and lists as their storage JSON text.
using Changes = std::vector<std::pair<std::string, Json>>;

enum class AfterFailure { Stop, Continue };

struct Queue {
    std::string table;
    // The columns read into each Row.
    std::vector<std::string> columns;
    // Only rows whose state_column is one of states are due (empty column: every row).
    std::string state_column;
    std::vector<std::string> states;
    // A further test of a row read for delivery (a state kept in a JSON body, a
    // retry time); empty: every row of those states.
    std::function<bool(Store&, const Row&)> due;
    // Runs in its own transaction before the row is sent (an attempt's timing).
    std::function<void(Store&, const Row&)> before_send;
    // The network call for one row; runs with no write transaction open.
    std::function<Json(Store&, const Row&)> send;
    // Checks the reply against the row and returns what it writes there; a RuleError
    // refuses the reply, which then counts as the row's failure.
    std::function<Changes(const Row&, const Json& reply)> receipt;
    // What a failed attempt writes on the row, given the failure's message.
    std::function<Changes(const Row&, const std::string& message)> failure;
    AfterFailure after_failure = AfterFailure::Stop;
};

// What one pass did.
struct Outcome {
    int sent = 0;    // rows whose reply was stored
    int failed = 0;  // rows whose failure was stored
};

// Delivers every due row once, in insertion order. A rule error of one row (a lost
// connection and a gateway refusal included) is written on that row and never fails
// the pass; a retryable connection failure stays marked in this thread's cycle record.
// Other errors (a broken ledger) end the pass and pass on. Rows added meanwhile wait
// for the next pass.
Outcome drain(Store& store, const Queue& queue);

}  // namespace mealtix::outbound_queue
