/*
 * Builds the table that ties the page's method names to code. Small lambdas fit the view, history
 * and sale functions to the common handler signature of a context and an argument list, while the
 * handlers written out here answer questions about drafts, receipts and the state of the ledger.
 * Bridge::call reads the path, identity and traits of a row to decide whether its handler runs
 * bare or as a recorded mutation. A row with a null handler keeps the name known but is refused as
 * unsupported.
 */
#include "bridge/bridge_methods.hpp"

#include "bridge/bridge.hpp"
#include "bridge/coupon_report.hpp"
#include "bridge/history_paging.hpp"
#include "bridge/purchase_history.hpp"
#include "bridge/records_week.hpp"
#include "bridge/sale_rpc.hpp"
#include "bridge/week_views.hpp"
#include "core/errors.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"

namespace mealtix::bridge_methods {

namespace {

using rpc::Context;
using rpc::Path;

// Null counts as empty text, while a number or an object is refused; what becomes the start of
// that message.
std::string text_arg(const Json& args, std::size_t i, const char* what) {
    const Json& v = arg(args, i);
    if (v.is_null()) return "";
    if (!v.is_string()) throw InputError(std::string(what) + " трябва да е текст.");
    return v.get<std::string>();
}

// Tells the page whether a draft has already reached the ledger. An unknown but well-formed ID is
// a normal answer, with ok true and accepted false; a malformed one is refused.
Json verify_sale_draft(Context& b, const Json& args) {
    const Json& job = arg(args, 0);
    // The object test comes first because value() throws on any other JSON type. A missing id
    // becomes empty text and goes through the same validity check.
    const Json id = job.is_object() ? job.value("id", Json("")) : Json("");
    if (!id.is_string() || !valid_operation_id(id.get<std::string>()))
        throw RuleError("Невалиден номер на чернова.");
    const std::string text = id.get<std::string>();
    bool accepted = !find_operation(b.store, text).is_null();
    // A receipt settles the question. Without one, a sales row under the same ID also counts as
    // accepted, and step() is true when such a row exists.
    if (!accepted) {
        auto q = b.store.db.prepare("SELECT 1 FROM sales WHERE id = ?");
        q.bind(1, text);
        accepted = q.step();
    }
    return Json{{"ok", true}, {"accepted", accepted}};
}

Json technical_diagnostics(Context& b, const Json&) {
    std::string integrity;
    {
        // SQLite answers quick_check with the single row "ok" or with a row for each problem, so
        // the first row is enough to tell the two apart. The block ends the statement before the
        // next queries start.
        auto q = b.store.db.prepare("PRAGMA quick_check");
        if (q.step()) integrity = q.text(0);
    }
    const Json status = reserve::sync_status(b.store);
    Json out = Json::object();
    out["integrity"] = integrity;
    // The counts come from the reserve transfers; their "conflict" member is handed to the page as
    // "conflicts".
    out["pending"] = status["pending"];
    out["conflicts"] = status["conflict"];
    // The backup_status callback may be unset. An empty object then stands in, and backupError
    // becomes empty text just as when no error is reported.
    const Json backup = b.backup_status ? b.backup_status() : Json::object();
    out["backupError"] = backup.value("error", Json(""));
    return out;
}

// Looks at receipts alone, so a sale that is in the ledger without a receipt under this ID is
// "absent" here, although verify_sale_draft would accept it.
Json sale_operation_status(Context& b, const Json& args) {
    const std::string id = text_arg(args, 0, "Номерът на операцията");
    const Json row = find_operation(b.store, id);
    Json out = Json::object();
    out["ok"] = true;
    out["saleId"] = id;
    out["state"] = row.is_null() ? "absent" : "complete";
    // The receipt holds the result as text; it is parsed so that the page gets the same JSON value
    // the first call returned.
    out["result"] = row.is_null() ? Json(nullptr) : json::parse(row["result"].get<std::string>());
    return out;
}

}  // namespace

// The values of a row are name, path, handler, identity member, a first set of flags and then the
// traits; trailing ones may be left out. An empty identity means the caller must supply the
// operation ID. The two flag sets are separate: resetCurrentWeek has kBackup in the first and
// kBackupFirst in the traits, and it is the trait that makes Bridge::call back up before the
// write.
std::vector<rpc::Method> rows() {
    // Shared by saveSale and changeSale, which also share a handler. It demands an operator name
    // and leaves the sync members out of the payload comparison.
    const unsigned sale_form = rpc::kNeedsOperator | rpc::kSaleForm;
    return {
        {"getSales", Path::Read, [](Context& b, const Json&) { return week_views::current(b); }},
        {"getConfig", Path::Read, [](Context& b, const Json&) { return week_views::config(b); }},
        {"getStudents", Path::Read, [](Context& b, const Json&) { return week_views::students(b); }},
        {"getBootstrapData", Path::Read, [](Context& b, const Json&) { return week_views::bootstrap(b); }},
        {"getDashboardData", Path::Read, [](Context& b, const Json&) { return week_views::bootstrap(b); }},
        {"getKitchenReport", Path::Read,
         [](Context& b, const Json&) { return coupon_report::kitchen(week_views::current(b), b.store.now); }},
        // Shows amounts behind the report PIN, so it stays closed until that guard exists.
        {"getWeekView", Path::Read, nullptr},
        {"getSaleOperationStatus", Path::Read, sale_operation_status},
        {"getStudentPurchaseHistory", Path::Read,
         [](Context& b, const Json& args) { return purchase_history::history(b, arg(args, 0), arg(args, 1)); }},
        {"getAppHistoryData", Path::Read, [](Context& b, const Json&) { return purchase_history::app_history(b); }},
        {"getAppHistoryPage", Path::Read,
         [](Context& b, const Json& args) { return history_paging::history_page(b, arg(args, 0)); }},

        {"saveSale", Path::Mutation, [](Context& b, const Json& args) { return sale_rpc::save(b, arg(args, 0)); },
         "saleId", rpc::kBackup | rpc::kSalesWake, sale_form},
        {"changeSale", Path::Mutation, [](Context& b, const Json& args) { return sale_rpc::save(b, arg(args, 0)); },
         "saleId", rpc::kBackup, sale_form},
        {"undoLastSale", Path::Mutation, [](Context& b, const Json&) { return sale_rpc::undo_last_sale(b); }, "",
         rpc::kBackup},
        {"setPurchaseWeek", Path::Mutation,
         [](Context& b, const Json& args) { return week_views::set_purchase_week(b, args); }, "", rpc::kBackup},
        {"resetCurrentWeek", Path::Mutation,
         [](Context& b, const Json& args) { return week_views::reset_current_week(b, args); }, "", rpc::kBackup,
         rpc::kBackupFirst},

        {"selectRecordsWeek", Path::Direct,
         [](Context& b, const Json& args) { return records_week::select(b.store, arg(args, 0)); }, "", rpc::kBackup},
        {"verifySaleDraft", Path::Direct, verify_sale_draft},
        {"getTechnicalDiagnostics", Path::Direct, technical_diagnostics},
        // Shows amounts behind the report PIN, so it stays closed until that guard exists.
        {"getProtectedReportView", Path::Direct, nullptr},

        // Rows of subsystems this build does not have yet; they move to their owners' folders.
        {"getMonthlySales", Path::Read, nullptr},
        {"getMonthlyPurchaseContext", Path::Direct, nullptr},
        {"saveMonthlySale", Path::Mutation, nullptr, "saleId", rpc::kBackup | rpc::kSalesWake,
         rpc::kNeedsOperator},
        {"parentOrdersAccess", Path::Direct, nullptr},
        {"saveParentMonthlySale", Path::Direct, nullptr, "", rpc::kBackup | rpc::kSalesWake},
        {"createClassReportPdf", Path::Read, nullptr},
        {"lockRevenue", Path::Direct, nullptr},
        {"unlockRevenue", Path::Direct, nullptr},
        {"getProtectedRevenue", Path::Direct, nullptr},
        {"getReportAccessStatus", Path::Direct, nullptr},
        {"verifyRecordsAmountsAccess", Path::Direct, nullptr},
    };
}

}  // namespace mealtix::bridge_methods
