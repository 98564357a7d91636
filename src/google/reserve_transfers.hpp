#pragma once
// The local side of delivering sales to the shared ledger: the transfer queue,
// the register of withdrawn operation identities, and the queueing of new sales.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "google/outbound_queue.hpp"
#include "google/transfer_records.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::reserve {

// A sale made at this till (not read from Google) without a transfer in state synced
// or retired; with no transfer table, every such sale (a restore waits for them).
store_checks::Check unconfirmed_sales_blocker();
// A transfer that is pending, applied or in conflict.
store_checks::Check open_transfers_blocker();
// A transfer still waiting for delivery.
store_checks::Check pending_transfers();

// Creates reserve_transfers and retired_monthly when absent.
void ensure_tables(Store& store);

// Queues a newly created sale when automatic sending is on; inside the creating transaction.
void queue_new(Store& store, const Json& sale);
// save_sale and, for a new sale, queue_new in one transaction; the saved record.
Json save_and_queue(Store& store, const Json& data);

// The sales that staff may review for sending, oldest first: each with saleId, sale,
// events, signature, canExclude, state and error. With open_only, the same list without
// the rows already synced: what the transfer screen shows, read from the untransferred
// sales and the unsynced transfers, so its cost does not grow with the years delivered.
Json candidates(Store& store, bool open_only = false);
// Queues 1 to 20 reviewed sales in one transaction; ok and queued. items: objects with
// saleId and the signature the staff saw.
Json approve(Store& store, const Json& items, const std::string& op);
// approve over batches of 20, each committed on its own; ok, queued, total, and error
// when a batch failed (the batches before it stay queued).
Json approve_all(Store& store, const Json& items, const std::string& op);

// The gateway's "submit" with its arguments (operationId, job); the reply once checked.
using Submit = std::function<Json(Store&, const Json& args)>;
// Sends the pending transfers in order and stores each receipt; the first failure is
// written on its row and ends the pass. The cycle runs it only while the snapshot
// supports transfers.
outbound_queue::Outcome drain(Store& store, const Submit& submit);

// Inside the snapshot import: true when the shared sale row is one of this till's
// transferred sales, which is then updated in place after its identity is checked.
bool bind_import(Store& store, const Json& sale);

// Every transfer row as an object (id, sale_id, payload, state, error, receipt), in insertion order.
Json transfers(Store& store);
// Closes the sale's transfer without an active Google purchase: state "retired", no
// error, the retirement's receipt (inside the caller's transaction). Never sent again.
void retire_transfer(Store& store, const std::string& sale_id, const Json& receipt);
// Sale id -> transfer state of those of the given sales that have a transfer.
std::map<std::string, std::string> transfer_states(Store& store, const std::set<std::string>& sale_ids);
// automatic, connectionEnabled, pending, synced, conflict, error, syncing.
Json sync_status(Store& store, bool connection_enabled = false, bool syncing = false);
// Whether a transfer waits in state pending.
bool any_pending(Store& store);


Json retire_monthly(Store& store, const Json& data);
void assert_monthly_live(Store& store, const Json& data);
Json retire_local_change(Store& store, const Json& data);

}  // namespace mealtix::reserve
