#pragma once
// The refunds' rows of the RPC catalogue: the refund view, manual coupon returns,
// processing a return, and the paper returns.
#include <vector>

#include "ledger/rpc_catalogue.hpp"

namespace mealtix::refund_methods {

std::vector<rpc::Method> rows();

}  // namespace mealtix::refund_methods
