#pragma once
// The shared ledger's refund records: a refund plan (the coupons returned, each at
// the price its purchase charged) with its payment and cancellation state.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace mealtix::google_returns {

// The plan when it is one for expected_request_id; else a refusal.
const Json& validate_plan(const Json& plan, const std::string& expected_request_id);

// The received `records` list, unchanged, once every record passed.
Json validate_records(const Json& value);

// A payout's cash and paper split for a refund of `cents`; refuses otherwise.
void validate_settlement(const Json& settlement, std::int64_t cents);

// Whether a stored local plan and a shared record are the same money: request,
// pupil, class, total and the coupons as a multiset.
bool financial_plan_matches(const Json& local_plan, const Json& record);

}  // namespace mealtix::google_returns
