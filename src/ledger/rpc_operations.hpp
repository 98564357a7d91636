#pragma once
// Reading the stored RPC mutations (rpc_operations): the bridge writes them in each
// mutation's transaction; the bridge, the records week and the transfer queue look up
// an identifier's earlier call.
#include <optional>
#include <string>

namespace mealtix {
class Store;
}

namespace mealtix::rpc_operations {

struct Stored {
    std::string method;
    std::string payload;  // the canonical text of the call
    std::string result;   // the stored result as JSON text
};

// The call stored under id; nothing when there is none (or no table yet).
std::optional<Stored> find(Store& store, const std::string& id);

}  // namespace mealtix::rpc_operations
