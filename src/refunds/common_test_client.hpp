#pragma once
// Paper returns in the registry shared by all tills and held by the gateway: every
// paper method goes out as the gateway action commonTest, the answer is checked for
// its environment and registry revision, and the cached copy of the registry is moved
// forward with it (never back). The ledger read falls back to that cached copy when
// the gateway cannot answer. The kitchen summary and the refund notice of the start-up
// data read the cached copy only.
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::common_test_client {

// Sends the action's arguments ({"job": ...}) to the gateway and answers its reply.
using Remote = std::function<Json(const Json& action_args)>;

// The gateway's answer to a paper method, passed on unchanged once checked; the ledger
// read answers the cached registry (readOnly, fromCache) when the gateway fails.
Json call(Store& store, const std::string& method, const Json& args, const Remote& remote,
          const std::filesystem::path& root, const platform::Env& env);

// The coupons of the cached paper returns, counted per date and type, with the current
// week's coupons listed; {version 1, available false} on any doubt. week: the Monday
// of the current week, empty when none is set.
Json kitchen_summary(const Json& cache, const std::string& week, const platform::Env& env);

// The cached paper returns for the refund screen; {version 1, available false} when
// there is no valid cached registry.
Json refund_notice(const Json& cache, const platform::Env& env);

}  // namespace mealtix::common_test_client
