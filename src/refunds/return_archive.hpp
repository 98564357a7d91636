#pragma once
// The shared archive flag of processed refund requests. A change names the revision the
// user saw; the gateway applies it only on that revision, so two tills never overwrite
// each other, and a refused change stays visible until a staff member dismisses it.
// Changes are rows of request_archive_operations, delivered by the sync cycle.
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "google/apps_script_api.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::return_archive {

inline constexpr const char* kTable = "request_archive_operations";

// Creates the table (start-up).
void initialize(Store& store);

// Each view row with `archive`: its pending or refused change, else the newest known
// entry (the cache's or an applied receipt's), else null. cache: the Google cache object.
void decorate(Store& store, const Json& cache, Json& rows);

// The refund view's rows over a Google cache object.
using View = std::function<Json(Store&, const Json& cache)>;

// /api/return-archive: {operationId, requestId, expectedRevision, archived, operator,
// note} -> {ok, operationId, state}. One write transaction, in which view reads the rows.
Json submit(Store& store, const Json& data, const View& view);
// Sends the pending changes in order; the first failure stops with its row pending.
void drain(Store& store, std::shared_ptr<const apps_script_api::Connection> connection);
// The receipt members a reply must have for the stored body; refuses otherwise.
void verify_receipt(const Json& body, const Json& reply);
// /api/return-archive-dismiss: closes a change the gateway refused. -> {ok: true}.
Json dismiss(Store& store, const std::string& id);

// Whether a change still waits for delivery.
bool pending(Store& store);
// Every row {id, body, state, receipt} (texts), in insertion order.
Json rows(Store& store);

}  // namespace mealtix::return_archive
