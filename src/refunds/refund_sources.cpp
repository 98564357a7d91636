/*
 * Joins the refund records of the cached Google snapshot with the plans of the local refund queue
 * and lists the returned coupons by sale. A read pairs one snapshot with the queue as it stands,
 * and the listing then works on that pair alone, without going back to the store. Cancellation
 * goes by request id, so a cancelled local plan also removes the coupons of a Google record for
 * the same request.
 */
#include "refunds/refund_sources.hpp"

#include <set>
#include <utility>

#include "core/sqlite.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix::refund_sources {

namespace {

using json::is_true;
using json::text_of;

const Json& empty_cache() {
    static const Json empty = [] {
        Json out = Json::object();
        out["requests"] = Json::array();
        out["records"] = Json::array();
        out["lastSuccess"] = "";
        return out;
    }();
    return empty;
}

}  // namespace

Json queue(Store& store) { return refund_queue::refunds(store); }

namespace {

// The result refers into the object, so it must not outlive it; a missing key, a value that is not
// a list, or a value that is not an object gives the shared empty list.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : none;
}

}  // namespace

std::shared_ptr<const Json> snapshot(Store& store) {
    static const auto empty = std::make_shared<const Json>(empty_cache());
    auto stored = google_cache::snapshot_without_sales(store);
    return stored ? stored : empty;
}

// Without a cache, as in a default-built Sources, there are simply no records.
const Json& Sources::records() const { return list_of(cache ? *cache : empty_cache(), "records"); }

Sources read(Store& store) { return read(store, snapshot(store)); }

Sources read(Store& store, std::shared_ptr<const Json> cache) {
    Sources out;
    out.cache = std::move(cache);
    out.queue = queue(store);
    return out;
}

std::map<std::string, Json> returned(const Sources& sources, Plans plans) {
    std::vector<const Json*> local;
    for (const Json& record : sources.queue) {
        // This filter comes before the cancellations are gathered: under Plans::synced, a
        // cancelled plan whose status is still pending does not suppress the Google record of its
        // request.
        if (plans == Plans::synced && text_of(record, "syncStatus") != "synced") continue;
        const auto plan = record.find("plan");
        if (plan != record.end() && plan->is_object()) local.push_back(&*plan);
    }
    // A request whose local plan was cancelled returns nothing, in any source.
    std::set<std::string> cancelled;
    for (const Json* plan : local) {
        const auto id = plan->find("requestId");
        if (is_true(*plan, "cancelled") && id != plan->end() && id->is_string()) cancelled.insert(id->get<std::string>());
    }

    std::map<std::string, Json> out;
    const auto enter = [&](const Json& record) {
        if (!record.is_object() || is_true(record, "cancelled")) return;
        const auto id = record.find("requestId");
        if (id != record.end() && id->is_string() && cancelled.count(id->get<std::string>())) return;
        for (const Json& coupon : list_of(record, "coupons")) {
            const std::string sale = text_of(coupon, "saleId");
            if (sale.empty()) continue;
            Json& list = out[sale];
            if (list.is_null()) list = Json::array();
            list.push_back(coupon);
        }
    };
    for (const Json& record : sources.records()) enter(record);
    for (const Json* plan : local) enter(*plan);
    return out;
}

}  // namespace mealtix::refund_sources
