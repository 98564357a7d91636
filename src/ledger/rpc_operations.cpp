#include "ledger/rpc_operations.hpp"

#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::rpc_operations {

std::optional<Stored> find(Store& store, const std::string& id) {
    if (!store.has_table("rpc_operations")) return std::nullopt;
    auto q = store.db.prepare("SELECT method, payload, result FROM rpc_operations WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return Stored{q.text(0), q.text(1), q.text(2)};
}

}  // namespace mealtix::rpc_operations
