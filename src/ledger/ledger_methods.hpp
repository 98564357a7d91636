#pragma once
// The ledger's rows of the RPC catalogue: the settings it keeps, the closing evidence,
// and the backup cleanup.
#include <vector>

#include "ledger/rpc_catalogue.hpp"

namespace mealtix::ledger_methods {

std::vector<rpc::Method> rows();

}  // namespace mealtix::ledger_methods
