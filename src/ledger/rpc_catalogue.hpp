#pragma once
// The catalogue of the page's RPC methods: one row per method, contributed by the
// subsystem that owns it and assembled at start-up. A row says how the method runs
// (read, idempotent mutation or direct), which member of its first argument is the
// operation identity, which steps follow it, and who answers it.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mealtix {

class Store;

namespace rpc {

// What a handler is given: the request's ledger and the till's hooks.
struct Context {
    explicit Context(Store& s) : store(s) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Store& store;
    // Hook for the best-effort backup taken before a method marked kBackupFirst.
    std::function<void()> best_effort_backup;
    // The backup status of the profile; without it, none is known.
    std::function<Json()> backup_status;
};

using Handler = std::function<Json(Context&, const Json& args)>;

enum class Path {
    Read,      // answered through dispatch, no transaction
    Mutation,  // one idempotent transaction keyed by the operation identity
    Direct,    // the handler keeps its own rules
};

// Steps of the API route after a successful call.
enum Step : unsigned {
    kBackup = 1u << 0,     // automatic backup, also when the result asks for a confirmation
    kSalesWake = 1u << 1,  // ask for a sales sync, unless the result asks for a confirmation
};

// How the mutation path treats the method.
enum Trait : unsigned {
    kNeedsOperator = 1u << 0,  // refused without any operator
    kBackupFirst = 1u << 1,    // a best-effort backup before the transaction
    // The page's sale form: its sync bookkeeping is no part of the operation, and the
    // API marks its refusals as asking the user to act on the sale.
    kSaleForm = 1u << 2,
};

struct Method {
    std::string name;
    Path path = Path::Read;
    Handler handler;  // empty: its owner is not in this build yet ("Неподдържано действие")
    // Member of the first argument that is the operation identity; empty: the call's operationId.
    std::string identity;
    unsigned steps = 0;
    unsigned traits = 0;
    // Checked by the API before the call; throws to refuse it.
    std::function<void(const Json& args)> guard;
};

class Catalogue {
public:
    Catalogue() = default;
    // Fails (std::logic_error) on a method named twice.
    explicit Catalogue(std::vector<std::vector<Method>> contributions);

    const Method* find(std::string_view name) const;
    std::size_t size() const { return methods_.size(); }

private:
    std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace rpc

// 10 to 120 of a-z, A-Z, 0-9, '_' and '-' (other bounds where a rule says so).
bool valid_operation_id(std::string_view id, std::size_t min = 10, std::size_t max = 120);

// Argument helpers for the handlers: the i-th argument, or null when absent.
const Json& arg(const Json& args, std::size_t i);

}  // namespace mealtix
