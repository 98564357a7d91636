#pragma once
// Cancelled sales of this till that were never sent and that the owner chose to keep out
// of the transfer list. Purely local: no money and no gateway call. An exclusion is a
// permanent record; it holds only while the sale and its history stay exactly as they
// were when it was made.
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::transfer_exclusions {

inline constexpr const char* kTable = "reserve_transfer_exclusions";

// Creates the table when absent.
void initialize(Store& store);

// Excludes one cancelled, never-sent sale (saleId, signature, operator, operationId) in
// one transaction: ok, saleId, state "excluded", alreadyExcluded.
Json exclude(Store& store, const Json& data);

// Sale id -> stored exclusion body.
Json rows(Store& store);

// The sale's current signature over its record and audit history.
std::string signature(Store& store, const Json& sale);

// Whether the exclusion still holds for the sale as it is now; a known signature spares
// reading the history again.
bool matches(Store& store, const Json& sale, const Json& entry, const std::string& current_signature = {});

}  // namespace mealtix::transfer_exclusions
