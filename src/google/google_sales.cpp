#include "google/google_sales.hpp"

#include <set>
#include <string>

#include "google/reserve_transfers.hpp"
#include "ledger/pupils.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::google_sales {

namespace {

using json::is_true;
using json::text_of;

// The stored copy is left alone when nothing changed; a changed one gets the next revision.
bool unchanged(const Json& copy, const sales::StoredCopy& stored) {
    if (json::storage(copy) == stored.body) return true;
    return sales::same_fields(copy, json::parse_or_null(stored.body));
}

}  // namespace

void import_sales(Store& store, const Json& rows) {
    store.atomic_write([&] {
        pupils::Index index = pupils::student_index(store);
        const auto stored = sales::copies(store);
        std::set<std::string> met;
        for (const Json& row : rows) {
            if (reserve::bind_import(store, row)) continue;
            const std::string remote = row["id"].get<std::string>();
            const Json pupil = pupils::resolve(store, row["name"], row["className"], /*create=*/true, &index);
            const std::string local = stored.contains(remote) ? remote : LOCAL_PREFIX + remote;
            const auto old = stored.find(local);

            Json copy = row;
            copy["id"] = local;
            copy["remoteId"] = remote;
            copy["student"] = pupil["id"];
            copy["grade"] = pupil["grade"];
            copy["letter"] = pupil["letter"];
            copy["source"] = SOURCE;
            copy["revision"] = old == stored.end() ? 1 : old->second.revision;
            copy["readOnly"] = true;
            copy["missing"] = false;
            met.insert(local);
            if (old != stored.end()) {
                if (unchanged(copy, old->second)) continue;
                copy["revision"] = old->second.revision + 1;
            }
            sales::write_copy(store, copy);
        }

        for (const auto& [id, copy] : stored) {
            if (met.contains(id)) continue;
            Json body = json::parse_or_null(copy.body);
            if (!body.is_object() || text_of(body, "source") != SOURCE || is_true(body, "missing")) continue;
            body["missing"] = true;
            sales::write_copy(store, body);
        }
    });
}

}  // namespace mealtix::google_sales
