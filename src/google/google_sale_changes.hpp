#pragma once
// Changes and cancellations of sales that live in the shared ledger. A change is
// prepared against the sale's confirmed Google revision (preview), queued as an
// immutable job whose wire identity is the digest of its stored text (submit), sent
// by the sync cycle (drain) and proven by a later snapshot (reconcile).
#include <set>
#include <string>

#include "core/json.hpp"
#include "google/apps_script_api.hpp"
#include "google/outbound_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::google_sale_changes {

// "mac_" and the SHA-256 hex of the stored text.
std::string wire_identity(const std::string& stored);

// The local sale record of a Google sale that can be changed, else a refusal.
Json local_sale(Store& store, const std::string& sid);
// The preview of a change of the Google sale sid; review_conflict names the conflict
// under review, followup_id a follow-up that the pending tests leave out.
Json preview(Store& store, const std::string& sid, const std::string& review_conflict = {},
             const std::string& followup_id = {});
// ok, googleSaleChangesVersion, localSnapshot, sale (the sale's shape with the given id
// and revision) and config (the sale's week, the prices in cents given in euros).
Json sale_preview(Store& store, const Json& record, const std::string& sale_id, const std::string& revision,
                  const Json& prices);
void validate_preview(const Json& preview, const std::string& target);
void validate_payload(const Json& payload, const std::string& oid, const Json& sale, const Json& config);
// Refuses the sales (local ids and Google ids) while one of them has an open change or
// an active follow-up; the conflict under review and the named follow-up do not count.
void assert_not_pending(Store& store, const std::set<std::string>& sale_ids, const std::string& review_conflict = {},
                        const std::string& followup_id = {});
// Refuses an identity that was withdrawn for good.
void assert_not_retired(Store& store, const Json& id);

// Queues a change of a Google sale (inside the caller's transaction or its own).
Json submit(Store& store, const Json& data);
// The enqueue step shared with follow-ups: re-tests the sale, checks the size and
// inserts the pending row with the given stored text. Inside the caller's transaction.
Json enqueue_local(Store& store, const std::string& oid, const std::string& local_id, const Json& payload,
                   const std::string& stored, const std::string& replaces, const std::string& followup_id = {});

// The delivery queue over the given connection; drain sends its pending rows.
outbound_queue::Queue queue(std::shared_ptr<const apps_script_api::Connection> connection);
void drain(Store& store, std::shared_ptr<const apps_script_api::Connection> connection);
// Marks synced the changes that the accepted snapshot's sales list in their history.
void reconcile(Store& store, const Json& sales);

// weekNotice, connection (from the cache as the scheduler reports it) and every row.
Json status(Store& store, const Json& cache);
Json dismiss_rejected(Store& store, const std::string& oid);
Json withdraw_unaccepted(Store& store, const Json& data);
// Every row (id, local_id, payload, state, error, result), in insertion order.
Json rows(Store& store);

}  // namespace mealtix::google_sale_changes
