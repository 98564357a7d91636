#pragma once
// The refunds' rows of the RPC catalogue: the refund view, manual coupon returns,
// processing a return, and the paper returns.
#include <memory>
#include <vector>

#include "google/apps_script_api.hpp"
#include "ledger/rpc_catalogue.hpp"

namespace mealtix::refund_methods {

// connection: the gateway road of the shared paper-return registry; null in tests,
// where the process environment decides and the shared registry has no gateway.
std::vector<rpc::Method> rows(std::shared_ptr<const apps_script_api::Connection> connection = nullptr);

}  // namespace mealtix::refund_methods
