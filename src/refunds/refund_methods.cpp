#include "refunds/refund_methods.hpp"

#include "core/errors.hpp"
#include "platform/platform_support.hpp"
#include "refunds/purchase_options.hpp"
#include "refunds/refund_processing.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::refund_methods {

namespace {

using rpc::Context;
using rpc::Path;

// A refund of the shared ledger is processed only after its amount from Google was reviewed.
void local_requests_only(const Json& args) {
    const Json& first = arg(args, 0);
    if (first.is_string() && first.get<std::string>().starts_with("google:"))
        throw RuleError("Първо прегледай проверената сума от Google с обновеното настолно приложение.");
}

}  // namespace

std::vector<rpc::Method> rows() {
    return {
        {"getCouponReturnRequests", Path::Read, [](Context& b, const Json&) { return refund_requests::returns(b); }},
        {"getReturnViewData", Path::Read, [](Context& b, const Json&) { return refund_requests::return_view(b); }},
        {"addManualCouponReturn", Path::Mutation,
         [](Context& b, const Json& args) { return refund_requests::add_manual(b, arg(args, 0)); }, "requestId",
         rpc::kBackup, rpc::kNeedsOperator},
        {"markCouponReturnProcessed", Path::Mutation,
         [](Context& b, const Json& args) {
             return refund_processing::mark_processed(b.store, args, platform::process_env());
         },
         "", rpc::kBackup, 0, local_requests_only},
        {"getManualReturnPurchaseOptions", Path::Read,
         [](Context& b, const Json& args) { return purchase_options::options(b.store, arg(args, 0)); }},
        {"getReturnRequestPurchaseChecks", Path::Read,
         [](Context& b, const Json& args) { return purchase_options::request_checks(b.store, arg(args, 0)); }},
        {"payPaperReturn", Path::Direct, nullptr, "", rpc::kBackup},
        {"cancelPaperReturn", Path::Direct, nullptr, "", rpc::kBackup},
        {"processPaperReturn", Path::Direct, nullptr, "", rpc::kBackup},
        {"retireReturnAttempt", Path::Direct, nullptr, "", rpc::kBackup},
        {"getPaperReturnLedger", Path::Direct, nullptr},
        {"getPaperReturnPreview", Path::Direct, nullptr},
        {"getReturnAttemptPreview", Path::Direct, nullptr},
    };
}

}  // namespace mealtix::refund_methods
