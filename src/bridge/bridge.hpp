#pragma once
// The page's RPC interface answered from the till's own ledger. Read methods run
// directly; every state-changing method runs as one idempotent transaction keyed
// by its operation identifier, so a repeated request never books twice.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mealtix {

class Store;

class Bridge {
public:
    // Touches nothing: the tables are made by initialize, once, at start-up.
    explicit Bridge(Store& store);
    // Creates rpc_operations and ad_hoc when absent (start-up, and tests on a bare Store).
    static void initialize(Store& store);

    Store& store;

    Json call(const std::string& method, const Json& args, const std::string& op = "",
              const std::string& operation_id = "");
    // Runs a read method or the body of a mutation, without transaction or receipt.
    Json dispatch(const std::string& method, const Json& args);

    // Hook for the best-effort backup taken before resetCurrentWeek.
    std::function<void()> best_effort_backup;
    // The backup status of the profile; without it, none is known.
    std::function<Json()> backup_status;
};

// 10 to 120 of a-z, A-Z, 0-9, '_' and '-' (other bounds where a rule says so).
bool valid_operation_id(std::string_view id, std::size_t min = 10, std::size_t max = 120);
// The canonical text of [method, args] that decides whether two calls are one operation.
std::string canonical_payload(const std::string& method, const Json& args);

// Argument helpers for the handlers: the i-th argument, or null when absent.
const Json& arg(const Json& args, std::size_t i);

}  // namespace mealtix
