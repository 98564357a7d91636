#pragma once
// saveSale, changeSale and undoLastSale on top of the ledger's sale operations.
#include "core/json.hpp"

namespace mealtix {
namespace rpc {
struct Context;
}
}

namespace mealtix::sale_rpc {

Json save(rpc::Context& bridge, const Json& form);
Json undo_last_sale(rpc::Context& bridge);

}  // namespace mealtix::sale_rpc
