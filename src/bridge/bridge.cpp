/*
 * Answers a page call by looking its method up in the catalogue and choosing a route by the row's
 * path. Direct and read methods go to their handler at once. A mutation first gets an identifier
 * and a canonical payload, then runs inside one atomic write that also stores its receipt. A
 * repeat with the same payload gets the stored result back, and a different payload under the same
 * identifier is refused. The receipts table must exist before the first mutation, so initialize
 * has to come earlier.
 */
#include "bridge/bridge.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/rpc_operations.hpp"
#include "ledger/store.hpp"

namespace mealtix {

namespace {

constexpr const char* kUnsupported = "Неподдържано действие";

// When the row names an identity member, the identifier is read from the first argument and the
// caller's operation_id is ignored: with "saleId", {"saleId": "s1"} gives "s1". A missing or
// non-text member gives an empty string, which call() then puts to valid_operation_id.
std::string operation_identity(const rpc::Method& method, const Json& args, const std::string& operation_id) {
    if (method.identity.empty()) return operation_id;
    const Json& first = arg(args, 0);
    const char* member = method.identity.c_str();
    if (!first.is_object() || !first.contains(member) || !first[member].is_string()) return "";
    return first[member].get<std::string>();
}

// The first name that is not blank wins: the form's operatorName, then op, then the employee in
// the settings. With operatorName "  " and op "Мария" the result is "Мария".
std::string operator_name(Store& store, const Json& args, const std::string& op) {
    const Json& first = arg(args, 0);
    if (first.is_object() && first.contains("operatorName") && first["operatorName"].is_string()) {
        const std::string own = text::strip(first["operatorName"].get<std::string>());
        if (!own.empty()) return own;
    }
    const std::string given = text::strip(op);
    if (!given.empty()) return given;
    const Json employee = store.config().value("employee", Json(""));
    return employee.is_string() ? text::strip(employee.get<std::string>()) : "";
}

bool asks_confirmation(const Json& result) {
    return result.is_object() && result.contains("requiresConfirmation") && result["requiresConfirmation"] == true;
}

// A stored receipt may name a method the catalogue does not know; that counts as no sale form.
bool sale_form(const rpc::Catalogue& catalogue, const std::string& method) {
    const rpc::Method* row = catalogue.find(method);
    return row && (row->traits & rpc::kSaleForm);
}

// The stored result when the identifier is complete; a different payload is refused.
std::optional<Json> completed(const rpc::Catalogue& catalogue, Store& store, const std::string& id,
                              const std::string& payload) {
    const Json row = find_operation(store, id);
    if (row.is_null()) return std::nullopt;
    const Json stored = json::parse_or_null(row["payload"].get<std::string>());
    bool same = stored.is_array() && stored.size() == 2 && stored[0].is_string();
    if (same) {
        const std::string method = stored[0].get<std::string>();
        // The stored arguments are canonicalised again, so sync members left in them do not make a
        // retry look different. The method name is part of both texts, so the same ID under
        // another method is refused as well.
        same = canonical_payload(method, stored[1], sale_form(catalogue, method)) == payload;
    }
    if (!same) throw RuleError("Повторен ID с различни данни");
    return json::parse(row["result"].get<std::string>());
}

}  // namespace

// The payload and result members are still JSON text, which the callers parse themselves.
Json find_operation(Store& store, const std::string& id) {
    const auto stored = rpc_operations::find(store, id);
    if (!stored) return nullptr;
    return Json{{"method", stored->method}, {"payload", stored->payload}, {"result", stored->result}};
}

std::string canonical_payload(const std::string& method, const Json& args, bool sale_form) {
    Json payload = Json::array({method, args});
    // The members are erased from the copy in payload, so the caller's args stay whole. For a sale
    // form, {"saleId": "s1", "attempts": 2} is compared as {"saleId": "s1"}; members nested deeper
    // are kept.
    if (sale_form && args.is_array() && !args.empty() && payload[1][0].is_object()) {
        for (const char* member : {"syncError", "attempts", "nextAttemptAt", "lastSyncError"})
            payload[1][0].erase(member);
    }
    return json::sorted(payload);
}

Bridge::Bridge(Store& s, std::shared_ptr<const rpc::Catalogue> catalogue)
    : rpc::Context(s), catalogue_(std::move(catalogue)) {}

void Bridge::initialize(Store& store) {
    if (store.has_table("rpc_operations") && store.has_table("ad_hoc")) return;
    store.db.gated([&] {
        rpc_operations::create_table(store);
        store.db.exec("CREATE TABLE IF NOT EXISTS ad_hoc (id TEXT PRIMARY KEY)");
    });
}

Json Bridge::dispatch(const std::string& method, const Json& args) {
    if (!args.is_array()) throw InputError("Аргументите на действието трябва да са списък.");
    const rpc::Method* row = catalogue_->find(method);
    // Direct methods are refused here because call() runs them itself.
    if (!row || row->path == rpc::Path::Direct || !row->handler) throw RuleError(kUnsupported);
    return row->handler(*this, args);
}

Json Bridge::call(const std::string& method, const Json& args, const std::string& op,
                  const std::string& operation_id) {
    if (!args.is_array()) throw InputError("Аргументите на действието трябва да са списък.");
    const rpc::Method* row = catalogue_->find(method);
    if (!row) throw RuleError("Непознато действие");
    if (row->path == rpc::Path::Direct) {
        if (!row->handler) throw RuleError(kUnsupported);
        return row->handler(*this, args);
    }
    if (row->path == rpc::Path::Read) return dispatch(method, args);

    const std::string id = operation_identity(*row, args, operation_id);
    if (!valid_operation_id(id)) throw RuleError("Невалиден ID на операция");
    const std::string payload = canonical_payload(method, args, row->traits & rpc::kSaleForm);
    // A finished operation is answered before any backup is made or a write is opened.
    if (auto stored = completed(*catalogue_, store, id, payload)) return *stored;

    if ((row->traits & rpc::kBackupFirst) && best_effort_backup) {
        try {
            best_effort_backup();
        } catch (...) {
            // Only recorded by the backup itself; the method still runs.
        }
    }

    return store.atomic_write([&]() -> Json {
        // Asked again inside the write, because the same operation may have completed since the
        // first look; without this the handler could book it twice.
        if (auto stored = completed(*catalogue_, store, id, payload)) return *stored;
        const std::string name = operator_name(store, args, op);
        if (name.empty() && (row->traits & rpc::kNeedsOperator)) throw RuleError("Задайте служител");
        // Stored before the handler runs, so the handler already finds the new employee in the
        // settings.
        store.db.run("UPDATE settings SET value = ? WHERE key = 'employee'", json::storage(Json(name)));
        Json result = dispatch(method, args);
        // A result that asks for confirmation leaves no receipt, so the confirmed call can use the
        // same ID and still run.
        if (!asks_confirmation(result))
            rpc_operations::record(store, id, method, payload, result);
        return result;
    });
}

}  // namespace mealtix
