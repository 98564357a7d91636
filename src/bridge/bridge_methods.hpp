#pragma once
// The bridge's rows of the RPC catalogue: the week, sales, history and records week
// views, the bridge's own checks, and the methods whose owners this build does not
// have yet (monthly purchases, parent orders, the protected reports).
#include <vector>

#include "ledger/rpc_catalogue.hpp"

namespace mealtix::bridge_methods {

std::vector<rpc::Method> rows();

}  // namespace mealtix::bridge_methods
