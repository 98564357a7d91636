/*
 * Turns the refunds that still need attention into items for the sync overview. items walks the
 * refund queue, drops the settled records and labels the rest as conflicting or waiting. For each
 * one it looks up the local sales named by the plan and sets the local payment beside the remote
 * one, so that staff can compare them.
 */
#include "refunds/refund_overview.hpp"

#include <set>

#include "core/sqlite.hpp"
#include "google/sync_overview.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix::refund_overview {

namespace {

using json::flag;
using json::is_true;
using json::member;
using json::text_of;

// Either sign is enough: a conflict in syncing or one in the payment.
bool in_conflict(const Json& record) {
    return text_of(record, "syncStatus") == "conflict" || is_true(record, "paymentConflict");
}

// A pending payment stops counting once it is acknowledged, but a pending sync or cancellation
// keeps the record waiting regardless.
bool waiting(const Json& record) {
    return text_of(record, "syncStatus") == "pending" || is_true(record, "cancellationPending") ||
           (is_true(record, "paymentPending") && !is_true(record, "paymentAcknowledged"));
}

// The not yet transferred local purchases the plan names. A local coupon names its
// sale by the local id, so the lookup goes by key rather than through every sale.
Json related_sales(Store& store, const Json& plan) {
    Json named = Json::array();
    const Json& coupons = member(plan, "coupons");
    if (coupons.is_array())
        for (const Json& coupon : coupons)
            if (text_of(coupon, "origin") == "local") named.push_back(text_of(coupon, "saleId"));
    Json sales = Json::array();
    // Skips the query when no coupon is local, yet still passes the plan on with an empty list of
    // sales.
    if (named.empty()) return sync_overview::related_purchase_ids(sales, plan);
    auto q = store.db.prepare("SELECT body FROM sales WHERE id IN (SELECT value FROM json_each(?))");
    // All ids travel as one JSON array in a single parameter, such as ["s-1","s-2"], so the
    // statement is the same for any number. An id repeated by several coupons still yields its
    // sale once.
    q.bind(1, json::compact(named));
    while (q.step()) sales.push_back(json::parse_or_null(q.text(0)));
    return sync_overview::related_purchase_ids(sales, plan);
}

Json evidence(const Json& record) {
    const Json& plan = member(record, "plan");
    const Json& financial = member(record, "paymentRemoteFinancialEvidence");
    // The financial evidence wins whenever it is an object; the general evidence is the fallback,
    // and the two are never mixed.
    const Json& remote = financial.is_object() ? financial : member(record, "paymentRemoteEvidence");
    Json out = Json::object();
    out["localAt"] = text_of(record, "paidLocallyAt");
    out["localBy"] = text_of(record, "paidBy");
    out["localCents"] = member(plan, "cents");
    out["remoteAt"] = text_of(remote, "paidAt");
    out["remoteBy"] = text_of(remote, "paidBy");
    out["remoteCents"] = member(remote, "cents");
    out["remoteCancelled"] = is_true(remote, "cancelled");
    return out;
}

}  // namespace

Json items(Store& store) {
    Json out = Json::array();
    for (const Json& record : refund_queue::refunds(store)) {
        const bool conflict = in_conflict(record);
        // Conflict is tested first and takes precedence, so a record that is both conflicting and
        // waiting is shown as a conflict.
        if (!conflict && !waiting(record)) continue;
        const Json& plan = member(record, "plan");
        const std::string request_id = text_of(record, "requestId");
        const std::string student = text_of(plan, "student");
        const std::string created = text_of(record, "createdAt");
        const std::string payment_error = text_of(record, "paymentError");
        Json item = Json::object();
        item["kind"] = "refund";
        item["relatedSaleIds"] = related_sales(store, plan);
        item["requestId"] = request_id;
        item["saleId"] = "refund:" + request_id;
        item["name"] = student.empty() ? "Заявление за връщане" : student;
        item["className"] = text_of(plan, "className");
        item["created"] = created;
        item["day"] = sync_overview::day(Json(created));
        item["week"] = "";
        // Anything but an integer becomes 0, so the item always has a number here; the evidence
        // passes the plan's amount through unchanged.
        item["cents"] = member(plan, "cents").is_number_integer() ? member(plan, "cents") : Json(0);
        item["state"] = conflict ? "conflict" : "pending";
        item["label"] = conflict ? "Връщане · нужен е преглед" : "Връщане · чака потвърждение от Google";
        // A payment error hides the record's general error when both are present.
        item["error"] = payment_error.empty() ? text_of(record, "error") : payment_error;
        // Offered just when the processing receipt ended in conflict and the record has no payment
        // operation set.
        item["canRetireProcess"] =
            text_of(member(record, "processReceipt"), "state") == "conflict" && !flag(record, "paymentOperationId");
        item["paymentConflict"] = is_true(record, "paymentConflict");
        item["paymentEvidence"] = evidence(record);
        item["followup"] = nullptr;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace mealtix::refund_overview
