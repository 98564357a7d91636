#include "bridge/bridge.hpp"

#include <map>
#include <set>

#include "bridge/coupon_report.hpp"
#include "bridge/purchase_history.hpp"
#include "bridge/records_week.hpp"
#include "bridge/sale_rpc.hpp"
#include "bridge/week_views.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/rpc_operations.hpp"
#include "google/coupon_availability.hpp"
#include "google/history_paging.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/operational_safety.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix {

namespace {

using Handler = Json (*)(Bridge&, const Json& args);

constexpr const char* kUnsupported = "Неподдържано действие";

const std::set<std::string, std::less<>>& read_set() {
    static const std::set<std::string, std::less<>> methods = {
        "getSales",           "getConfig",           "getStudents",
        "getWeekView",        "getMonthlySales",     "getBootstrapData",
        "getDashboardData",   "getKitchenReport",    "getAppHistoryData",
        "getAppHistoryPage",  "getReturnViewData",   "createClassReportPdf",
        "getSaleOperationStatus", "getCouponReturnRequests", "getStudentPurchaseHistory",
        "getStudentCouponAvailability", "getManualReturnPurchaseOptions", "getReturnRequestPurchaseChecks",
    };
    return methods;
}

const std::set<std::string, std::less<>>& mutation_set() {
    static const std::set<std::string, std::less<>> methods = {
        "saveSale",          "changeSale",      "undoLastSale",
        "saveMonthlySale",   "setPurchaseWeek", "resetCurrentWeek",
        "addManualCouponReturn", "setSecondGradeEnabled", "markCouponReturnProcessed",
    };
    return methods;
}

std::string text_arg(const Json& args, std::size_t i, const char* what) {
    const Json& v = arg(args, i);
    if (v.is_null()) return "";
    if (!v.is_string()) throw InputError(std::string(what) + " трябва да е текст.");
    return v.get<std::string>();
}

Json find_operation(Store& store, const std::string& id) {
    const auto stored = rpc_operations::find(store, id);
    if (!stored) return nullptr;
    return Json{{"method", stored->method}, {"payload", stored->payload}, {"result", stored->result}};
}

Json verify_sale_draft(Bridge& b, const Json& args) {
    const Json& job = arg(args, 0);
    const Json id = job.is_object() ? job.value("id", Json("")) : Json("");
    if (!id.is_string() || !valid_operation_id(id.get<std::string>()))
        throw RuleError("Невалиден номер на чернова.");
    const std::string text = id.get<std::string>();
    bool accepted = !find_operation(b.store, text).is_null();
    if (!accepted) {
        auto q = b.store.db.prepare("SELECT 1 FROM sales WHERE id = ?");
        q.bind(1, text);
        accepted = q.step();
    }
    return Json{{"ok", true}, {"accepted", accepted}};
}

Json technical_diagnostics(Bridge& b, const Json&) {
    std::string integrity;
    {
        auto q = b.store.db.prepare("PRAGMA quick_check");
        if (q.step()) integrity = q.text(0);
    }
    const Json status = reserve::sync_status(b.store);
    Json out = Json::object();
    out["integrity"] = integrity;
    out["pending"] = status["pending"];
    out["conflicts"] = status["conflict"];
    const Json backup = b.backup_status ? b.backup_status() : Json::object();
    out["backupError"] = backup.value("error", Json(""));
    return out;
}

Json sale_operation_status(Bridge& b, const Json& args) {
    const std::string id = text_arg(args, 0, "Номерът на операцията");
    const Json row = find_operation(b.store, id);
    Json out = Json::object();
    out["ok"] = true;
    out["saleId"] = id;
    out["state"] = row.is_null() ? "absent" : "complete";
    out["result"] = row.is_null() ? Json(nullptr) : json::parse(row["result"].get<std::string>());
    return out;
}

Json set_second_grade(Bridge& b, const Json& args) {
    const Json& enabled = arg(args, 0);
    b.store.settings(Json{{"second", enabled}}, false);
    return Json{{"ok", true}, {"enabled", enabled}};
}

const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"getSales", [](Bridge& b, const Json&) { return week_views::current(b); }},
        {"getConfig", [](Bridge& b, const Json&) { return week_views::config(b); }},
        {"getStudents", [](Bridge& b, const Json&) { return week_views::students(b); }},
        {"getBootstrapData", [](Bridge& b, const Json&) { return week_views::bootstrap(b); }},
        {"getDashboardData", [](Bridge& b, const Json&) { return week_views::bootstrap(b); }},
        {"getKitchenReport",
         [](Bridge& b, const Json&) { return coupon_report::kitchen(week_views::current(b), b.store.now); }},
        {"getSaleOperationStatus", sale_operation_status},
        {"getStudentPurchaseHistory",
         [](Bridge& b, const Json& args) { return purchase_history::history(b, arg(args, 0), arg(args, 1)); }},
        {"getAppHistoryData", [](Bridge& b, const Json&) { return purchase_history::app_history(b); }},
        {"getAppHistoryPage",
         [](Bridge& b, const Json& args) { return history_paging::history_page(b, arg(args, 0)); }},
        {"getCouponReturnRequests", [](Bridge& b, const Json&) { return refund_requests::returns(b); }},
        {"getReturnViewData", [](Bridge& b, const Json&) { return refund_requests::return_view(b); }},
        {"addManualCouponReturn",
         [](Bridge& b, const Json& args) { return refund_requests::add_manual(b, arg(args, 0)); }},
        {"getStudentCouponAvailability",
         [](Bridge& b, const Json& args) { return coupon_availability::availability(b, arg(args, 0)); }},
        {"saveSale", [](Bridge& b, const Json& args) { return sale_rpc::save(b, arg(args, 0)); }},
        {"changeSale", [](Bridge& b, const Json& args) { return sale_rpc::save(b, arg(args, 0)); }},
        {"undoLastSale", [](Bridge& b, const Json&) { return sale_rpc::undo_last_sale(b); }},
        {"setPurchaseWeek", [](Bridge& b, const Json& args) { return week_views::set_purchase_week(b, args); }},
        {"resetCurrentWeek", [](Bridge& b, const Json& args) { return week_views::reset_current_week(b, args); }},
        {"setSecondGradeEnabled", set_second_grade},
    };
    return table;
}

// Methods that keep their own rules and bypass the idempotent path.
const std::map<std::string, Handler, std::less<>>& direct() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"selectRecordsWeek", [](Bridge& b, const Json& args) { return records_week::select(b.store, arg(args, 0)); }},
        {"verifySaleDraft", verify_sale_draft},
        {"getClosingEvidence",
         [](Bridge& b, const Json&) {
             const Json backup = b.backup_status ? b.backup_status() : Json{{"lastBackup", nullptr}, {"error", ""}};
             return operational_safety::local_evidence(b.store, backup);
         }},
        {"getTechnicalDiagnostics", technical_diagnostics},
        {"retireLocalChange",
         [](Bridge& b, const Json& args) { return reserve::retire_local_change(b.store, arg(args, 0)); }},
        {"retireMonthlyOperation",
         [](Bridge& b, const Json& args) { return reserve::retire_monthly(b.store, arg(args, 0)); }},
        {"retireConflictingSale",
         [](Bridge& b, const Json& args) { return reserve::retire_monthly(b.store, arg(args, 0)); }},
    };
    return table;
}

// Direct methods whose owners this build does not have yet. getWeekView and
// getProtectedReportView show amounts behind the report PIN, so they stay closed
// until that guard exists.
const std::set<std::string, std::less<>>& unsupported_direct() {
    static const std::set<std::string, std::less<>> methods = {
        "parentOrdersAccess",   "saveParentMonthlySale", "getBackupCleanupPreview", "applyBackupCleanup",
        "payPaperReturn",       "cancelPaperReturn",     "processPaperReturn",      "retireReturnAttempt",
        "getPaperReturnLedger", "getPaperReturnPreview", "getReturnAttemptPreview", "getWeekView",
        "getReadRecoveryStatus", "resumeReadOperation",  "requestMissingFormRecovery",
        "getMonthlyPurchaseContext", "getProtectedReportView", "lockRevenue",        "unlockRevenue",
        "getProtectedRevenue",  "getReportAccessStatus", "verifyRecordsAmountsAccess",
    };
    return methods;
}

std::string operation_identity(const std::string& method, const Json& args, const std::string& operation_id) {
    const char* member = nullptr;
    if (method == "saveSale" || method == "changeSale" || method == "saveMonthlySale") member = "saleId";
    if (method == "addManualCouponReturn") member = "requestId";
    if (!member) return operation_id;
    const Json& first = arg(args, 0);
    if (!first.is_object() || !first.contains(member) || !first[member].is_string()) return "";
    return first[member].get<std::string>();
}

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

bool needs_operator(const std::string& method) {
    return method == "saveMonthlySale" || method == "saveSale" || method == "changeSale" ||
           method == "addManualCouponReturn";
}

bool asks_confirmation(const Json& result) {
    return result.is_object() && result.contains("requiresConfirmation") && result["requiresConfirmation"] == true;
}

// The stored result when the identifier is complete; a different payload is refused.
std::optional<Json> completed(Store& store, const std::string& id, const std::string& payload) {
    const Json row = find_operation(store, id);
    if (row.is_null()) return std::nullopt;
    const Json stored = json::parse_or_null(row["payload"].get<std::string>());
    const bool same = stored.is_array() && stored.size() == 2 && stored[0].is_string() &&
                      canonical_payload(stored[0].get<std::string>(), stored[1]) == payload;
    if (!same) throw RuleError("Повторен ID с различни данни");
    return json::parse(row["result"].get<std::string>());
}

}  // namespace

const Json& arg(const Json& args, std::size_t i) {
    static const Json none = nullptr;
    return args.is_array() && i < args.size() ? args[i] : none;
}

bool valid_operation_id(std::string_view id, std::size_t min, std::size_t max) {
    return text::is_identifier(id, min, max);
}

std::string canonical_payload(const std::string& method, const Json& args) {
    Json payload = Json::array({method, args});
    if ((method == "saveSale" || method == "changeSale") && args.is_array() && !args.empty() &&
        payload[1][0].is_object()) {
        for (const char* member : {"syncError", "attempts", "nextAttemptAt", "lastSyncError"})
            payload[1][0].erase(member);
    }
    return json::sorted(payload);
}

Bridge::Bridge(Store& s) : store(s) {}

void Bridge::initialize(Store& store) {
    if (store.has_table("rpc_operations") && store.has_table("ad_hoc")) return;
    store.db.gated([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS rpc_operations (id TEXT PRIMARY KEY, method TEXT NOT NULL, "
            "payload TEXT NOT NULL, result TEXT NOT NULL)");
        store.db.exec("CREATE TABLE IF NOT EXISTS ad_hoc (id TEXT PRIMARY KEY)");
    });
}

Json Bridge::dispatch(const std::string& method, const Json& args) {
    if (!args.is_array()) throw InputError("Аргументите на действието трябва да са списък.");
    const auto& table = handlers();
    const auto found = table.find(method);
    if (found == table.end()) throw RuleError(kUnsupported);
    return found->second(*this, args);
}

Json Bridge::call(const std::string& method, const Json& args, const std::string& op,
                  const std::string& operation_id) {
    if (!args.is_array()) throw InputError("Аргументите на действието трябва да са списък.");
    if (const auto d = direct().find(method); d != direct().end()) return d->second(*this, args);
    if (unsupported_direct().count(method)) throw RuleError(kUnsupported);
    if (read_set().count(method)) return dispatch(method, args);
    if (!mutation_set().count(method)) throw RuleError("Непознато действие");

    const std::string id = operation_identity(method, args, operation_id);
    if (!valid_operation_id(id)) throw RuleError("Невалиден ID на операция");
    const std::string payload = canonical_payload(method, args);
    if (auto stored = completed(store, id, payload)) return *stored;

    if (method == "resetCurrentWeek" && best_effort_backup) {
        try {
            best_effort_backup();
        } catch (...) {
            // Only recorded by the backup itself; the week still closes.
        }
    }

    return store.atomic_write([&]() -> Json {
        if (auto stored = completed(store, id, payload)) return *stored;
        const std::string name = operator_name(store, args, op);
        if (name.empty() && needs_operator(method)) throw RuleError("Задайте служител");
        store.db.run("UPDATE settings SET value = ? WHERE key = 'employee'", json::storage(Json(name)));
        Json result = dispatch(method, args);
        if (!asks_confirmation(result))
            store.db.run("INSERT INTO rpc_operations(id, method, payload, result) VALUES (?, ?, ?, ?)", id, method,
                         payload, json::storage(result));
        return result;
    });
}

}  // namespace mealtix
