#pragma once
// The page's RPC interface answered from the till's own ledger. Read methods run
// directly; every state-changing method runs as one idempotent transaction keyed
// by its operation identifier, so a repeated request never books twice. Which
// method is which, and who answers it, is the catalogue's (handed in at start-up).
#include <memory>
#include <string>

#include "core/json.hpp"
#include "ledger/rpc_catalogue.hpp"

namespace mealtix {

class Bridge : public rpc::Context {
public:
    // Touches nothing: the tables are made by initialize, once, at start-up.
    Bridge(Store& store, std::shared_ptr<const rpc::Catalogue> catalogue);
    // Creates rpc_operations and ad_hoc when absent (start-up, and tests on a bare Store).
    static void initialize(Store& store);

    Json call(const std::string& method, const Json& args, const std::string& op = "",
              const std::string& operation_id = "");
    // Runs a read method or the body of a mutation, without transaction or receipt.
    Json dispatch(const std::string& method, const Json& args);

    const rpc::Catalogue& catalogue() const { return *catalogue_; }

private:
    std::shared_ptr<const rpc::Catalogue> catalogue_;
};

// The canonical text of [method, args] that decides whether two calls are one operation;
// a sale form leaves its sync bookkeeping out.
std::string canonical_payload(const std::string& method, const Json& args, bool sale_form);

// The receipt of a completed operation: {method, payload, result} as stored, or null.
Json find_operation(Store& store, const std::string& id);

}  // namespace mealtix
