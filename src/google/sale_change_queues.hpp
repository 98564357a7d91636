#pragma once
// What the queues of sale changes and sale follow-ups share: their tables, what they
// hold back while they wait for Google (restore blockers, pending work), and the
// questions each queue asks of the other.
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix::sale_change_queues {

// Creates retired_google_changes and sale_followups (with its sale index) when absent;
// joins an open transaction, else commits on its own.
void ensure_tables(Store& store);

// Whether a change of a Google sale is pending, applied or in conflict.
bool open_changes(Store& store);
// The same as a restore blocker.
store_checks::Check open_changes_blocker();
// A saved sale follow-up that is waiting, dispatched or in conflict.
store_checks::Check open_followups_blocker();

// Work that still waits for delivery: a sale follow-up waiting or dispatched; a sale
// change pending or applied.
store_checks::Check followups_pending();
store_checks::Check changes_pending();

// A follow-up of one of the sales in state waiting, dispatched or conflict, other than
// the one named by except.
bool active_followup(Store& store, const std::set<std::string>& sale_ids, const std::string& except = {});
// The state of the follow-up with this identity, when there is one.
std::optional<std::string> followup_state(Store& store, const std::string& id);
// Inside the caller's transaction: the follow-up with this identity becomes dismissed.
void dismiss_followup(Store& store, const std::string& id);

// The state and error of the sale change with this identity, when there is one.
struct ChangeState {
    std::string state;
    std::string error;
};
std::optional<ChangeState> change_state(Store& store, const std::string& id);

}  // namespace mealtix::sale_change_queues
