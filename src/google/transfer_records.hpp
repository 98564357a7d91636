#pragma once
// What a sale's transfer is judged by, read without the queue's own machinery: the
// transfer's state and the sale signature over the record and its audit history. The
// transfer queue and the transfer exclusions both read them from here.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::reserve {

// The state of the sale's transfer, or nullopt when it has none.
std::optional<std::string> transfer_state(Store& store, const std::string& sale_id);
// The state and stored payload of the sale's transfer, or nullopt when it has none.
struct StoredTransfer {
    std::string state, payload;
};
std::optional<StoredTransfer> stored_transfer(Store& store, const std::string& sale_id);
// The audit events of a sale, ordered by time then insertion, each with all columns.
Json sale_history(Store& store, const std::string& sale_id);
// SHA-256 hex of [sale, history] in the sorted form.
std::string sale_signature(const Json& sale, const Json& history);

}  // namespace mealtix::reserve
