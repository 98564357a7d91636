#pragma once
// Paper returns kept in the profile's own ledger (the local synthetic registry): a
// request handed back as paper coupons is recorded with each coupon's reference and
// verified price, then paid out or cancelled; a request can also be closed for
// electronic processing. Every mutation is idempotent under its own operation id, and
// a refusal is answered (applied false) and kept like a success, so a repeat gets the
// same answer. Claims keep a paper coupon and a pupil's coupon day in one return only.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::paper_returns {

inline constexpr const char* kLocalScope = "LOCAL_SYNTHETIC_ONLY";
inline constexpr const char* kLocalLabel = "Хартиени купони — местен TEST регистър";

// The seven paper methods, in either registry.
bool is_paper_method(const std::string& method);

// The digest of a refund view row that a preview shows and a mutation must name.
std::string request_revision(const Json& row);

// The local registry's answer to a paper method (args as the RPC gives them), after
// the profile check of the ledger at the store's path.
Json call(Store& store, const std::string& method, const Json& args, const std::filesystem::path& root,
          const platform::Env& env);

}  // namespace mealtix::paper_returns
