#pragma once
// Checks of the lists in a received snapshot that have no ledger work of their own:
// the parents' refund requests, the shared sale rows, the shared request archive and
// the shared paper-return registry. Each bounds its list before any other work and
// refuses with one sentence; nothing here reads or writes the ledger.
#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix::snapshot_validation {

// The received `requests` as cached request rows (requestId "google:"+id, source
// "google", ...); the bare id is put in later by the import for local requests.
Json validate_requests(const Json& result);

// The received `sales` list, unchanged, once every row passed.
Json validate_sales(const Json& value);

// The archive entries of the received snapshot, checked against the previous cache
// (an entry never goes back).
Json validate_projection(const Json& received, const Json& old_cache);

// The shared registry members (commonTestRegistryVersion, registryRevision,
// environment, paperRecords, returnAttemptClosures) when the shared TEST registry
// applies in this environment; an empty object otherwise.
Json validate_snapshot(const Json& received, const platform::Env& env);

}  // namespace mealtix::snapshot_validation
