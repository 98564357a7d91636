#pragma once
// Changes of local sales whose transfer still waits. Such a change is kept as an
// immutable follow-up with a copy of the sale; once the transfer is confirmed and
// bound, advance binds it once to the Google sale and queues it as a sale change,
// whose outcome the follow-up then mirrors. Nothing here touches the network.
#include <set>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::sale_followups {

// A change of any sale starts here: a sale still waiting for its transfer gets a
// follow-up, a Google sale a change of the shared ledger.
Json change_preview(Store& store, const std::string& sid, const std::string& review_conflict = {});
Json change_submit(Store& store, const Json& data);

Json preview(Store& store, const std::string& sid);
// Inside the caller's transaction or its own.
Json submit(Store& store, const Json& data);
// The sync cycle's step: binds waiting follow-ups and mirrors dispatched ones.
void advance(Store& store);
Json dismiss(Store& store, const std::string& oid);
// Every row (id, sale_id, body, state, error, created), in insertion order.
Json rows(Store& store);
// The local sale (or null) and its transfer row (or null).
std::pair<Json, Json> transfer_sale(Store& store, const std::string& sid);
void assert_clear(Store& store, const std::set<std::string>& ids);
std::string canonical(const Json& value);

}  // namespace mealtix::sale_followups
