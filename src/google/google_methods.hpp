#pragma once
// The Google side's rows of the RPC catalogue: coupon availability, retiring local
// changes and monthly operations, and the gateway's recovery actions.
#include <vector>

#include "ledger/rpc_catalogue.hpp"

namespace mealtix::google_methods {

std::vector<rpc::Method> rows();

}  // namespace mealtix::google_methods
