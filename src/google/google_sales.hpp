#pragma once
// The shared ledger's sales as read-only copies in the local sales table: created,
// updated with a new revision when they change, marked missing when they disappear,
// never deleted.
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ledger/sales.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::google_sales {

inline constexpr const char* SOURCE = "google-snapshot";
// Local id of a copy: this prefix and the shared id (unless an earlier CSV copy has
// the shared id as its own).
inline constexpr const char* LOCAL_PREFIX = "google-sale:";

// The copies worked out before the write lock from the ledger as it was read then, so
// the lock covers only the writes. The import takes a row's plan only while its stored
// copy and its pupil are still the same; any other row it works out afresh.
struct Prepared {
    struct Row {
        bool planned = false;
        std::string local;
        Json pupil;
        bool unchanged = false;
        Json copy;         // to write, when changed
        std::string text;  // its storage text
    };
    std::map<std::string, sales::StoredCopy> stored;
    std::vector<Row> rows;
};
// Reads only; rows that need a new pupil or a decision of the transfers stay unplanned.
Prepared prepare(Store& store, const Json& rows);

// Inside the snapshot import's transaction, with the checked sale rows: binds this
// till's transferred sales, writes the copies of the others (pupils resolved, ad hoc
// ones created) and marks the copies no row names any more as missing.
void import_sales(Store& store, const Json& rows, const Prepared* prepared = nullptr);

}  // namespace mealtix::google_sales
