#pragma once
// saveSale, changeSale and undoLastSale on top of the ledger's sale operations.
#include "core/json.hpp"

namespace mealtix {
class Bridge;
}

namespace mealtix::sale_rpc {

Json save(Bridge& bridge, const Json& form);
Json undo_last_sale(Bridge& bridge);

}  // namespace mealtix::sale_rpc
