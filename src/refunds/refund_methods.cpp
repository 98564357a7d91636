/*
 * Lists the refund methods of the RPC catalogue and binds each name to its handler, call path and
 * options. Most handlers pass their arguments straight to another module. The paper-return ones
 * share a single factory that picks the shared or the local registry each time they are called.
 */
#include "refunds/refund_methods.hpp"

#include "core/errors.hpp"
#include "platform/environment_guard.hpp"
#include "platform/platform_support.hpp"
#include "refunds/common_test_client.hpp"
#include "refunds/paper_returns.hpp"
#include "refunds/purchase_options.hpp"
#include "refunds/refund_processing.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::refund_methods {

namespace {

using rpc::Context;
using rpc::Path;

// A refund of the shared ledger is processed only after its amount from Google was reviewed.
void local_requests_only(const Json& args) {
    // An id such as "google:17" is refused before processing starts. A first argument that is not
    // a string passes this guard and is left to the handler.
    const Json& first = arg(args, 0);
    if (first.is_string() && first.get<std::string>().starts_with("google:"))
        throw RuleError("Първо прегледай проверената сума от Google с обновеното настолно приложение.");
}

// A paper method goes to the shared registry while the shared back end is in use, else
// to the registry of this profile.
rpc::Handler paper(std::shared_ptr<const apps_script_api::Connection> connection, std::string method) {
    // The connection is captured by value, so the handler shares its ownership and keeps it alive
    // after rows returns. The environment is examined on each call, not when the catalogue is
    // built.
    return [connection, method](Context& b, const Json& args) -> Json {
        const platform::Env env = connection ? connection->env : platform::process_env();
        const std::filesystem::path root = connection ? connection->root : std::filesystem::path();
        if (!environment_guard::common_enabled(env)) return paper_returns::call(b.store, method, args, root, env);
        // Stays empty without a connection, so the client is then called with no gateway.
        // Otherwise it refers to this call's context and must not outlive the call.
        common_test_client::Remote remote;
        if (connection)
            remote = [&b, &connection](const Json& action_args) {
                return apps_script_api::remote(b.store, "commonTest", action_args, *connection);
            };
        return common_test_client::call(b.store, method, args, remote, root, env);
    };
}

}  // namespace

// The paper methods all take the direct path. The four that change something also ask for a
// backup, while the three that begin with "get" do not. A new paper method must be given its name
// twice, once as the row's name and once for paper, which passes it on to the registry.
std::vector<rpc::Method> rows(std::shared_ptr<const apps_script_api::Connection> connection) {
    return {
        {"getCouponReturnRequests", Path::Read, [](Context& b, const Json&) { return refund_requests::returns(b); }},
        {"getReturnViewData", Path::Read, [](Context& b, const Json&) { return refund_requests::return_view(b); }},
        {"addManualCouponReturn", Path::Mutation,
         [](Context& b, const Json& args) { return refund_requests::add_manual(b, arg(args, 0)); }, "requestId",
         rpc::kBackup, rpc::kNeedsOperator},
        {"markCouponReturnProcessed", Path::Mutation,
         [](Context& b, const Json& args) {
             // Receives the whole argument list, unlike its neighbours, which unpack the first
             // argument.
             return refund_processing::mark_processed(b.store, args, platform::process_env());
         },
         "", rpc::kBackup, 0, local_requests_only},
        {"getManualReturnPurchaseOptions", Path::Read,
         [](Context& b, const Json& args) { return purchase_options::options(b.store, arg(args, 0)); }},
        {"getReturnRequestPurchaseChecks", Path::Read,
         [](Context& b, const Json& args) { return purchase_options::request_checks(b.store, arg(args, 0)); }},
        {"payPaperReturn", Path::Direct, paper(connection, "payPaperReturn"), "", rpc::kBackup},
        {"cancelPaperReturn", Path::Direct, paper(connection, "cancelPaperReturn"), "", rpc::kBackup},
        {"processPaperReturn", Path::Direct, paper(connection, "processPaperReturn"), "", rpc::kBackup},
        {"retireReturnAttempt", Path::Direct, paper(connection, "retireReturnAttempt"), "", rpc::kBackup},
        {"getPaperReturnLedger", Path::Direct, paper(connection, "getPaperReturnLedger")},
        {"getPaperReturnPreview", Path::Direct, paper(connection, "getPaperReturnPreview")},
        {"getReturnAttemptPreview", Path::Direct, paper(connection, "getReturnAttemptPreview")},
    };
}

}  // namespace mealtix::refund_methods
