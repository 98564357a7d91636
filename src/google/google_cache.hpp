#pragma once
// The ledger's copy of the shared ledger: the table google_cache with the last
// accepted snapshot and the last synchronisation error. This module owns the table;
// the snapshot import writes it through the functions below inside its transaction.
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::google_cache {

// Creates the table when missing (joins an open transaction).
void initialize(Store& store);

// The stored snapshot object; nullopt when none is stored or the table is missing.
std::optional<Json> stored_snapshot(Store& store);
// The stored snapshot's text as written, to tell whether another writer replaced it.
std::optional<std::string> stored_text(Store& store);
// The snapshot object of such a text, or the empty default (no requests, no records,
// lastSuccess "") when there is none or it is not an object.
Json snapshot_of(const std::optional<std::string>& text);
// The stored snapshot without its list of sales, which the views never read (the
// ledger holds its own copies); nullptr when none is stored. A year's snapshot is
// megabytes, mostly sales, and every sale asks for its refund records: the parsed form
// is shared for as long as the stored version is the same.
std::shared_ptr<const Json> snapshot_without_sales(Store& store);
// The stored error message; empty when none.
std::string stored_error(Store& store);
// The random version written with the stored snapshot; nullopt when there is none (no
// snapshot, or one written before versions were kept).
std::optional<std::string> stored_version(Store& store);

// Replaces the error row with the message, in its own transaction (or the open one).
void record_error(Store& store, const std::string& message);
// Inside the import's transaction: the accepted snapshot replaces the old one (under
// a new random version, which a reader keeps its parsed copy by) and the error is
// forgotten.
void replace_snapshot(Store& store, const Json& snapshot);
// The same with the snapshot's storage text already made.
void replace_snapshot_text(Store& store, const std::string& text);
void delete_error(Store& store);
// Forgets every row (the connection now points at another gateway).
void clear(Store& store);

// The members that each read computes afresh from the running till.
struct Status {
    bool enabled = false;
    bool syncing = false;
    bool polling_paused = false;
    double retry_in_seconds = 0;
};

// The stored snapshot (or empty requests and records and lastSuccess ""), with
// enabled, error, syncing, pollingPaused and retryInSeconds set from status.
Json cache(Store& store, const Status& status);

}  // namespace mealtix::google_cache
