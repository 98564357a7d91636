#pragma once
// Two read-only views over the whole ledger: a pupil's purchase history (every coupon
// ever bought, cancelled or returned, with the checks of the pupil's local return
// requests) and the application history (every cancelled sale, when and by whom,
// with the return view).
#include "core/json.hpp"

namespace mealtix {
namespace rpc {
struct Context;
}
}

namespace mealtix::sale_view {
struct Context;
}

namespace mealtix::purchase_history {

inline const char* const kSourceLabel = "Mac — последно местно копие";

// getStudentPurchaseHistory: {ok, student, undated, coverage, purchases, checks}, or
// {ok, unknown, purchases, checks} when no pupil matches. An invalid class or an
// ambiguous name fails with the pupil search's message.
Json history(rpc::Context& bridge, const Json& name, const Json& letter);

// The purchase entries of sales (newest row first), newest date first; equal dates keep
// the order of the sales and of the coupons within a sale.
Json purchases(const Json& sales, const sale_view::Context& context);

// getAppHistoryData: the return view with cancelledSales and sourceLabel.
Json app_history(rpc::Context& bridge);
// The same over a Google cache object already read (refund_requests::read_cache).
Json app_history(rpc::Context& bridge, const Json& cache);

}  // namespace mealtix::purchase_history
