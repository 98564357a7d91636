#pragma once
// Local coupon-return requests: creating them at the till (from the page's return
// form and from the raw route), their lateness, coupon text and estimate, the
// per-item purchase checks, and the refund view that merges them with the Google
// requests and the refund queue.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
namespace rpc {
struct Context;
}
}  // namespace mealtix

namespace mealtix::refund_requests {

// Estimate rates in cents, fixed whatever the configured prices are.
inline constexpr std::int64_t kLunchRate = 360;
inline constexpr std::int64_t kSpecialRate = 450;
inline constexpr std::int64_t kSnackRate = 200;
inline const std::string kSpecialGroup = "Специално меню";

// POST /api/request: {student (pupil id), items [{date, menu}], allowLate?} -> the stored request.
Json request(Store& store, const Json& body);
// RPC addManualCouponReturn: {requestId, student (typed name), className, days [{date, lunch, snack}]}
// -> {ok, requestId}. Runs inside the bridge's mutation transaction.
Json add_manual(rpc::Context& bridge, const Json& data);
// The request's items, each with a boolean `valid` (GET /api/state).
Json checks(rpc::Context& bridge, const Json& request);
Json checks(Store& store, const Json& request);
// The checks the purchase history shows: [{date, type, status, purchaseStatus}].
Json purchase_checks(rpc::Context& bridge, const Json& request);
// RPC getCouponReturnRequests: the refund view.
Json returns(rpc::Context& bridge);
// RPC getReturnViewData: the refund view plus refundBalances.
Json return_view(rpc::Context& bridge);
// The same two over a Google cache object already read (read_cache).
Json returns(rpc::Context& bridge, const Json& cache);
Json return_view(rpc::Context& bridge, const Json& cache);
// The refund view's rows over a Google cache object already read, without the purchases
// each refund waits for (relatedSaleIds): what the dashboard counts.
Json request_rows(Store& store, const Json& cache);
// Refund balances; cache = the Google cache object already read, or null to read it.
Json refund_balances(Store& store, const Json& cache);

// Pieces of the above, shared with the refund plans and the purchase history.

// A special lunch becomes the group name; every other type stays.
std::string fold(const std::string& type);
// (date, folded type) of each item, in item order.
std::vector<std::pair<std::string, std::string>> effective_items(const Json& request);
// The estimate in cents over the folded items.
std::int64_t refund_amount(const Json& request);
// "Понеделник – 06.10.2025 → Обяд + Закуска | Сряда – 08.10.2025 → Специално меню".
std::string coupon_text(const Json& items);
// An item date is late before today, or today after 08:30:00 (this computer's local time).
bool late(const std::string& date, const clock::Now& now);
// The Google cache object: the stored snapshot, or the empty default (no requests, no
// records, empty lastSuccess) while none is stored.
Json read_cache(Store& store);

// A local request that still has status pending (a restore waits for it).
store_checks::Check pending_requests_blocker();

}  // namespace mealtix::refund_requests
