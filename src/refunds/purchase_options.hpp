#pragma once
// What a pupil bought, coupon by coupon, and which coupons can still be returned: the
// manual return form's options for a chosen week and the checks of a request already in
// the refund list. Read-only; processing always computes its own plan.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::purchase_options {

// One bought coupon of a pupil.
struct Unit {
    std::string sale_id;  // the purchase's Google identity (remoteId, else id)
    std::string date;     // YYYY-MM-DD
    std::string type;     // a lunch name or the snack
    bool cancelled = false;
    bool returned = false;
    bool reserved = false;
    std::string created;
};

// Every coupon of the pupil's purchases, newest purchase first. Refuses a repeated
// purchase id and a purchase without confirmed dates, so nothing unverified is shown.
std::vector<Unit> inventory(Store& store, const Json& pupil);
// The same with the refund view's rows already read.
std::vector<Unit> inventory(Store& store, const Json& pupil, const Json& view_rows);

// Whether a bought coupon type answers a wanted type.
bool matches(const std::string& bought, const std::string& wanted);

// RPC getManualReturnPurchaseOptions: {from, to, name, classLetter} -> the option groups.
Json options(Store& store, const Json& query);
// RPC getReturnRequestPurchaseChecks: a request id of the refund view -> one check per
// wanted coupon.
Json request_checks(Store& store, const Json& request_id);

}  // namespace mealtix::purchase_options
