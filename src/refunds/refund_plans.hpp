#pragma once
// A refund's plan: the purchased coupons, not yet returned elsewhere, that one request
// takes back, each at the price its own purchase charged. The plan is computed from
// the ledger's sales (the Google copies included) and only reads; once processing
// stored it, the stored plan answers instead.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/platform_support.hpp"
#include "refunds/request_coupons.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_plans {

inline constexpr const char* kGooglePrefix = "google:";

// A plan coupon's identity: (saleId, date, type). One key is refunded at most once
// across the refunds that are not cancelled.
using Key = std::tuple<std::string, std::string, std::string>;
Key key(const Json& coupon);

// The coupon text's pairs and their matching, as every refund reads them.
using request_coupons::matches;
using request_coupons::wanted;

// The request id as plans and the shared ledger know it: without the "google:" prefix.
std::string shared_id(const std::string& request_id);

// The plan for a request (a Google row id with its prefix, or a local request id):
// the stored plan with existing true when the refund is already queued, else a new
// one. Refuses with the user's message. Joins the caller's transaction when one is
// open, so that the plan it compares is the one that transaction sees.
Json preview(Store& store, const std::string& request_id, const platform::Env& env);

}  // namespace mealtix::refund_plans
