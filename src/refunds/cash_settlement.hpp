#pragma once
// The cash and paper split of a payout: how much of a refund's total is offset against
// paper coupons and how much is handed over in cash. Immutable once recorded.
#include <cstdint>

#include "core/json.hpp"

namespace mealtix::cash_settlement {

// {version 1, totalCents, paperCents, cashCents = total - paper}; both parts from 0 to
// 1 000 000 cents, else "Невалидна сума за прихващане.".
Json make(std::int64_t total_cents, std::int64_t paper_cents);

// The split of a refund of total_cents from a given value: null (all cash) or an object
// that must equal the split made from its paperCents, every field an integer.
Json read(const Json& value, std::int64_t total_cents);

}  // namespace mealtix::cash_settlement
