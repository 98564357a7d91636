#include "refunds/refund_sources.hpp"

#include "ledger/store.hpp"

namespace mealtix::refund_sources {

Sources read(Store& store) {
    // The snapshot cache and the refund queue come with the synchronisation and
    // refund features; a ledger without their tables has no returned coupons.
    (void)store;
    return {};
}

}  // namespace mealtix::refund_sources
