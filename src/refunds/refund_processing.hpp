#pragma once
// Processing and cancelling a refund. Staff commit to a refund plan, or to its
// cancellation, in one write transaction that only writes the refund queue record;
// the sync cycle's drain later delivers it to the shared ledger, one record at a time,
// and saves each outcome in a short transaction of its own.
#include <memory>
#include <string>

#include "core/json.hpp"
#include "google/apps_script_api.hpp"
#include "platform/platform_support.hpp"
#include "refunds/refund_queue.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::refund_processing {

// Stores the refund of the plan as previewed (inside the caller's transaction when one
// is open): {ok, queued} or {ok, alreadyProcessed}.
Json process(Store& store, const std::string& request_id, const Json& plan, const std::string& op,
             const platform::Env& env);
// POST /api/process {id, confirmedAmount?}: the plan and its amount until the amount is
// confirmed exactly, then the processing by the current employee.
Json process_confirmed(Store& store, const Json& body, const platform::Env& env);
// RPC markCouponReturnProcessed [request id, plan as previewed], by the current employee.
Json mark_processed(Store& store, const Json& args, const platform::Env& env);

// Records the cancellation of a confirmed, unpaid refund: {ok, queued} or {ok, alreadyCancelled}.
Json cancel(Store& store, const std::string& request_id, const std::string& reason, const std::string& op,
            const Json& plan);
// Sends a refused processing again under its own identity: {ok}.
Json recheck_processing(Store& store, const std::string& request_id);

// Whether the plan's coupons of this till's own purchases reached the shared ledger;
// refuses when a transferred purchase no longer holds its coupon.
bool purchases_ready_for_google(Store& store, const Json& plan);

// The identity and job of a record's "process" or "cancel".
std::string operation_id(Store& store, const Json& record, const std::string& action);
Json job(Store& store, const Json& record, const std::string& action);

inline constexpr const char* kBadQueueReceipt = "Невалидно потвърждение от защитената опашка.";
// The reply when it is a receipt for the operation; else a refusal with the message.
const Json& checked_receipt(const Json& reply, const std::string& operation_id,
                            const char* refusal = kBadQueueReceipt);
// Submits jobs through the gateway's "submit", each receipt checked.
refund_queue::Submit gateway_submit(Store& store, std::shared_ptr<const apps_script_api::Connection> connection);

// Delivers the open records' processing, cancellation and payout, in table order; ends
// at the first lost connection.
void drain(Store& store, const refund_queue::Submit& submit);

}  // namespace mealtix::refund_processing
