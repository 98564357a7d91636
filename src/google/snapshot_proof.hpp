#pragma once
// The proof that a received snapshot holds the whole shared sales journal: the
// digest over every row's id and revision, its check against the manifest, and
// the check that the ledger stored every received row as it came.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::snapshot_proof {

// Lower-case hex SHA-256 over the rows' ids and googleRevisions in UTF-16 order.
std::string digest(const Json& rows);

// The salesProof member: the unverified form without a manifest, else the verified
// one (without storedAt). config is the connection configuration (its `sales`).
Json verify(const Json& config, const Json& result, const Json& sales);

// Inside the import transaction, after the rows were bound: every received row is
// in the ledger with the same revision, week, days, total and status.
void verify_local(Store& store, const Json& sales);

}  // namespace mealtix::snapshot_proof
