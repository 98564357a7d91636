#pragma once
// The Google side's rows of the RPC catalogue: coupon availability, retiring local
// changes and monthly operations, and the gateway's recovery actions.
#include <memory>
#include <vector>

#include "google/apps_script_api.hpp"
#include "ledger/rpc_catalogue.hpp"

namespace mealtix::google_methods {

// The recovery actions go through remote on the given connection; without one they are
// not answered ("Неподдържано действие").
std::vector<rpc::Method> rows(std::shared_ptr<const apps_script_api::Connection> connection = nullptr);

}  // namespace mealtix::google_methods
