#pragma once
// The shared ledger's sales as read-only copies in the local sales table: created,
// updated with a new revision when they change, marked missing when they disappear,
// never deleted.
#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::google_sales {

inline constexpr const char* SOURCE = "google-snapshot";
// Local id of a copy: this prefix and the shared id (unless an earlier CSV copy has
// the shared id as its own).
inline constexpr const char* LOCAL_PREFIX = "google-sale:";

// Inside the snapshot import's transaction, with the checked sale rows: binds this
// till's transferred sales, writes the copies of the others (pupils resolved, ad hoc
// ones created) and marks the copies no row names any more as missing.
void import_sales(Store& store, const Json& rows);

}  // namespace mealtix::google_sales
