/*
 * Builds the catalogue rows for coupon availability, for retiring local work and for the gateway's
 * recovery actions. The first two kinds call local modules with the request's first argument. The
 * recovery rows share one wrapper that shapes the arguments, sends them over the connection and
 * returns the reply as it came.
 */
#include "google/google_methods.hpp"

#include "core/errors.hpp"
#include "google/coupon_availability.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"

namespace mealtix::google_methods {

using rpc::Context;
using rpc::Path;

namespace {

// A handler that hands the gateway's answer through unchanged.
rpc::Handler pass_through(std::shared_ptr<const apps_script_api::Connection> connection, const char* action,
                          Json (*request)(const Json& args)) {
    // Without a connection the row stays in the list, but with an empty handler.
    if (!connection) return nullptr;
    // The handler holds its own share of the connection, so the caller may drop its own; action is
    // kept as a bare pointer and must outlive the handler, as a string literal does.
    return [connection, action, request](Context& b, const Json& args) {
        return apps_script_api::remote(b.store, action, request(args), *connection);
    };
}

const Json& object_arg(const Json& args) {
    const Json& data = arg(args, 0);
    if (!data.is_object()) throw InputError("Данните за възстановяване трябва да са обект.");
    return data;
}

}  // namespace

std::vector<rpc::Method> rows(std::shared_ptr<const apps_script_api::Connection> connection) {
    // One handler serves two method names, so a change here alters both.
    const rpc::Handler retire_monthly = [](Context& b, const Json& args) {
        return reserve::retire_monthly(b.store, arg(args, 0));
    };
    return {
        {"getStudentCouponAvailability", Path::Read,
         [](Context& b, const Json& args) { return coupon_availability::availability(b, arg(args, 0)); }},
        {"retireLocalChange", Path::Direct,
         [](Context& b, const Json& args) { return reserve::retire_local_change(b.store, arg(args, 0)); }, "",
         rpc::kBackup},
        {"retireMonthlyOperation", Path::Direct, retire_monthly, "", rpc::kBackup},
        {"retireConflictingSale", Path::Direct, retire_monthly, "", rpc::kBackup},
        {"getReadRecoveryStatus", Path::Direct,
         pass_through(connection, "readRecovery",
                      [](const Json&) { return Json{{"job", {{"action", "status"}}}}; })},
        {"resumeReadOperation", Path::Direct,
         pass_through(connection, "readRecovery",
                      [](const Json& args) {
                          // An argument {"a": 1} is sent as {"job": {"action": "resume", "data":
                          // {"a": 1}}}.
                          Json job = Json::object();
                          job["action"] = "resume";
                          job["data"] = object_arg(args);
                          return Json{{"job", job}};
                      })},
        {"requestMissingFormRecovery", Path::Direct,
         pass_through(connection, "formRecovery", [](const Json& args) { return Json{{"data", object_arg(args)}}; })},
    };
}

}  // namespace mealtix::google_methods
