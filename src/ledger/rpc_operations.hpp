#pragma once
// The stored RPC mutations (rpc_operations): the bridge writes them in each
// mutation's transaction; the bridge, the records week and the transfer queue look up
// an identifier's earlier call.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::rpc_operations {

struct Stored {
    std::string method;
    std::string payload;  // the canonical text of the call
    std::string result;   // the stored result as JSON text
};

// Creates the table when absent (start-up, and writers that run without a Bridge).
void create_table(Store& store);

// The call stored under id; nothing when there is none (or no table yet).
std::optional<Stored> find(Store& store, const std::string& id);

// Stores a completed call, inside the transaction of its own writes.
void record(Store& store, const std::string& id, const std::string& method, const std::string& payload,
            const Json& result);

}  // namespace mealtix::rpc_operations
