#pragma once
// What the local paper-return registry holds, read without changing it: its records
// and attempt closures, how they mark the refund view's rows, and the fence they put
// before the electronic refund of the same request. The registry's tables and their
// writers are paper_returns'.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::paper_return_state {

inline constexpr const char* kRecords = "paper_return_records";
inline constexpr const char* kFences = "paper_return_fences";
inline constexpr const char* kSharedLabel = "Хартиени купони — общ TEST регистър";

// The request id without its "google:" prefix.
std::string key_of(const std::string& request_id);

// Bodies of kRecords or kFences in table order; none while the table does not exist.
Json bodies(Store& store, const char* table);
// The body stored under the request key.
std::optional<Json> body_of(Store& store, const char* table, const std::string& key);

// The refund view rows with their paper-return state: from the cached shared registry
// when it is in use (shared true), else from the local tables.
void decorate(Json& rows, const Json& records, const Json& closures, bool shared);
void decorate_local(Store& store, Json& rows);

// Refuses the electronic refund of a request that the local registry closed or
// processed on paper.
void assert_electronic_allowed(Store& store, const std::string& request_id);

}  // namespace mealtix::paper_return_state
