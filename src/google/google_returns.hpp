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

// A payout's cash and paper split: {version 1, totalCents, paperCents, cashCents =
// total - paper}, each part 0 to 1 000 000 cents; refuses otherwise.
Json make_settlement(std::int64_t total_cents, const Json& paper_cents);
// The split of a refund of total_cents built from a given value (null: no paper part),
// which must equal it exactly with every field an integer; refuses otherwise.
Json read_settlement(const Json& value, std::int64_t total_cents);
// The same check, for a received record.
void validate_settlement(const Json& settlement, std::int64_t cents);

// Whether a stored local plan and a shared record are the same money: request,
// pupil, class, total and the coupons as a multiset.
bool financial_plan_matches(const Json& local_plan, const Json& record);

}  // namespace mealtix::google_returns
