#pragma once
// The refunds still in flight as the sync overview lists them beside the purchases:
// one entry per open refund queue record that is in conflict or still waits for Google.
#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_overview {

// The entries, in table order; the overview sorts them in with the purchases.
Json items(Store& store);

}  // namespace mealtix::refund_overview
