#pragma once
// What this till has sent to Google and what still waits, in one read-only view: the
// delivery state of every local purchase, the operations that need attention first,
// the resolved purchases paged by 50, the last purchases of today, refunds and parent
// orders still in flight, and the inbound copy. Each queue's owner contributes its rows
// through Queues (start-up assembles them), so this module reads no table of a layer
// above it; a queue not yet built contributes nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "google/google_cache.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::sync_overview {

// One queue's latest operation for a purchase.
struct Operation {
    std::string id;
    std::string state;  // "waiting", "dispatched", "pending", "applied", "conflict", "synced", "retired", ...
    std::string error;
    // Follow-ups only: whether it is a monthly one, and its draft (operation, amounts).
    bool monthly = false;
    Json draft = nullptr;
};
// Key -> operation; a later row of the same key replaces an earlier one.
using Operations = std::map<std::string, Operation>;

// The operation states that leave a purchase unresolved: in conflict or still in flight.
inline constexpr const char* kOpenStates[] = {"conflict", "waiting", "dispatched", "pending", "applied"};

// One queue, read by key so that the view never reads the closed rows of the years.
struct Queue {
    // Every key with a row in one of kOpenStates (more keys do no harm).
    std::function<std::vector<std::string>(Store&)> open;
    // The latest row of each of the keys that has one.
    std::function<Operations(Store&, const std::vector<std::string>& keys)> of;
};

// The transfer exclusions: the sales that have one, and whether it still holds for a sale.
struct Exclusions {
    std::vector<std::string> sale_ids;
    std::function<bool(const Json& sale)> matches;
};

struct Queues {
    Queue transfers;          // by sale id
    Queue changes;            // by local sale id, superseded ones left out
    Queue followups;          // by sale id, dismissed ones left out
    Queue monthly_followups;  // by monthly id, dismissed ones left out
    // Identities already sent to Google; a follow-up among them can no longer be dismissed.
    std::vector<std::function<std::vector<std::string>(Store&)>> sent_identities;
    std::function<Exclusions(Store&)> exclusions;
    // Unresolved entries of other queues in the overview's item shape (state, created,
    // operationId): refund items sorted in with the purchases, and entries appended after
    // them when their operationId is not yet listed.
    std::vector<std::function<Json(Store&)>> attention;
    std::vector<std::function<Json(Store&)>> appended;
    // Parent-order items, already with their timings.
    std::function<Json(Store&)> parent_orders;
    // The number of purchase groups, other than those of the given keys, with a part that
    // is no Google copy, not transferred and has neither transfer nor change.
    std::function<std::int64_t(Store&, const std::vector<std::string>& known_keys)> unsent;
};

// The queues this layer owns: transfers, changes of Google sales and sale follow-ups.
Queue transfer_queue();
Queue change_queue();
Queue followup_queue();
std::vector<std::string> change_identities(Store& store);
std::int64_t unsent_groups(Store& store, const std::vector<std::string>& known_keys);

struct Request {
    bool all_days = false;
    long long offset = 0;
    std::vector<std::string> pending_ids;
};

inline constexpr int kPage = 50;

// The overview object; status: what the running till knows of its sync worker.
Json snapshot(Store& store, const Queues& queues, const Request& request, const google_cache::Status& status,
              const clock::Now& now = clock::system_now);

// The Sofia date of an ISO 8601 time ("Z" is UTC, a naive time is Sofia time), or empty text.
std::string day(const Json& value);

// The label of a purchase state, empty for an unknown one.
std::string label(const std::string& state);

// The sorted ids of the sales not yet transferred whose Google identity (remoteId, else
// id) is named by a local coupon of the refund plan.
Json related_purchase_ids(const Json& sales, const Json& plan);

}  // namespace mealtix::sync_overview
