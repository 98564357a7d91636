#include "google/google_methods.hpp"

#include "google/coupon_availability.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"

namespace mealtix::google_methods {

using rpc::Context;
using rpc::Path;

std::vector<rpc::Method> rows() {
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
        // The gateway's transport comes with the connection; until then these are not answered.
        {"getReadRecoveryStatus", Path::Direct, nullptr},
        {"resumeReadOperation", Path::Direct, nullptr},
        {"requestMissingFormRecovery", Path::Direct, nullptr},
    };
}

}  // namespace mealtix::google_methods
