#pragma once
// The proof that a received snapshot holds the whole shared sales journal: the
// digest over every row's id and revision, its check against the manifest, and
// the check that the ledger stored every received row as it came.
#include <cstddef>
#include <string>
#include <unordered_map>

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

// What the ledger must hold for each received row (its revision, week, days, total and
// status), computed before the import's transaction so that the check inside it only
// reads. It points into sales, which must outlive it.
class LocalProof {
public:
    explicit LocalProof(const Json& sales);

private:
    friend void verify_local(Store& store, const LocalProof& proof);
    struct Expected {
        std::string text;  // the compared members as SQLite writes them
        const Json* row;
        std::size_t index;
    };
    std::unordered_map<std::string, Expected> by_id_;
    std::size_t rows_ = 0;
    bool readable_ = true;
};

// Inside the import transaction, after the rows were bound: every received row is
// in the ledger with the same revision, week, days, total and status, and no two
// local Google copies or transferred sales share a Google id.
void verify_local(Store& store, const LocalProof& proof);
void verify_local(Store& store, const Json& sales);

}  // namespace mealtix::snapshot_proof
