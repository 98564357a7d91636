#include "refunds/cash_settlement.hpp"

#include "google/google_returns.hpp"

namespace mealtix::cash_settlement {

// The rule is the shared ledger's own, which the snapshot's records are checked by too.
Json make(std::int64_t total_cents, std::int64_t paper_cents) {
    return google_returns::make_settlement(total_cents, Json(paper_cents));
}

Json read(const Json& value, std::int64_t total_cents) { return google_returns::read_settlement(value, total_cents); }

}  // namespace mealtix::cash_settlement
