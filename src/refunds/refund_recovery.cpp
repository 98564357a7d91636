/*
 * Takes a staff request to retire a refused refund attempt, delivers it and closes the refund
 * record once the reply confirms it. submit checks the record and stores a pending row; drain
 * hands retirement_queue three callbacks that send the job, check the reply and close the record.
 * The row carries two request ids: localRequestId finds the refund record here, requestId is the
 * plan's id that the receiver knows. Time passes between submit and the reply, so the closing step
 * reads the refund record again and does not rely on what submit saw.
 */
#include "refunds/refund_recovery.hpp"

#include "core/errors.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/retirement_queue.hpp"

namespace mealtix::refund_recovery {

namespace {

using json::member;
using json::text_of;

constexpr const char* kVersion = "refundAttemptRetirementVersion";

// The record proves a refused attempt that no payout touched.
bool refused_attempt(const Json& record) {
    // The receipt must name the very operation the record holds: a conflict receipt left from an
    // earlier attempt proves nothing about the current one. An empty paymentOperationId or paidAt
    // counts as no payout, as the truthy test treats an empty string like a missing field.
    const Json& receipt = member(record, "processReceipt");
    return text_of(record, "syncStatus") == "conflict" && text_of(receipt, "state") == "conflict" &&
           !text_of(record, "processOperationId").empty() &&
           text_of(receipt, "operationId") == text_of(record, "processOperationId") &&
           !json::truthy(member(record, "paymentOperationId")) && !json::truthy(member(record, "paidAt"));
}

Json answer(const std::string& state) { return Json{{"ok", true}, {"state", state}}; }

}  // namespace

void initialize(Store& store) { retirement_queue::initialize(store, kTable); }

Json submit(Store& store, const Json& data) {
    return store.atomic_write([&] {
        if (!retirement_queue::feature_on(store, kVersion))
            throw RuleError("Обнови Google копието за безопасно приключване на обработването.");
        const Json& operation = member(data, "operationId");
        const Json& op = member(data, "operator");
        const Json& note = member(data, "note");
        if (!retirement_queue::operation_id(operation) || !retirement_queue::filled_within(op, 120) ||
            !retirement_queue::filled_within(note, 1000))
            throw RuleError("Задай служител и причина.");
        const std::string id = operation.get<std::string>();
        const std::string request_id = text_of(data, "requestId");
        initialize(store);
        // A repeat of the same operation id is answered from the stored row before the refund
        // record is looked at. The order matters: after a successful retirement the record is
        // closed, and the check below would refuse a harmless repeat.
        if (const auto stored = retirement_queue::find(store, kTable, id)) {
            if (text_of(stored->body, "localRequestId") != request_id || member(stored->body, "operator") != op ||
                member(stored->body, "note") != note)
                throw RuleError("Повторен номер с различни данни.");
            return answer(stored->state);
        }
        const auto record = request_id.empty() ? std::nullopt : refund_queue::open_record(store, request_id);
        if (!record || !refused_attempt(*record))
            throw RuleError("Няма доказано отказан обработващ опит. Първо свери резултата.");
        // The plan's id may differ from the queue's, for example req-1 against google:req-1. Rows
        // store the plan's id as requestId, so the search for another pending retirement compares
        // that one.
        const std::string plan_request = text_of(member(*record, "plan"), "requestId");
        for (const auto& row : retirement_queue::all(store, kTable))
            if (row.state == "pending" && text_of(row.body, "requestId") == plan_request)
                throw RuleError("Проверката вече е заявена.");
        const Json config = store.config();
        Json body = Json::object();
        body["kind"] = "refundRetire";
        body["operationId"] = id;
        body["operator"] = op;
        body["note"] = note;
        body["requestId"] = plan_request;
        body["localRequestId"] = request_id;
        body["targetOperationId"] = text_of(*record, "processOperationId");
        body["deviceId"] = text_of(config, "device");
        body["tillName"] = text_of(config, "tillName");
        retirement_queue::insert(store, kTable, id, body);
        return answer("pending");
    });
}

void drain(Store& store, const Send& send) {
    // Without the feature in the snapshot nothing is sent and the rows stay pending.
    if (!retirement_queue::feature_on(store, kVersion)) return;
    retirement_queue::Delivery delivery;
    delivery.send = [&send](Store& s, const retirement_queue::Row& row) {
        Json job = row.body;
        job.erase("localRequestId");  // the till's own name for the request stays here
        return send(s, job);
    };
    // A throw here leaves the row pending, to be sent again on the next pass. The reply must
    // repeat all three ids before its state is believed.
    delivery.check = [](const retirement_queue::Row& row, const Json& reply) {
        const std::string state = text_of(reply, "state");
        if (text_of(reply, "operationId") != row.id || member(reply, "requestId") != member(row.body, "requestId") ||
            member(reply, "targetOperationId") != member(row.body, "targetOperationId") ||
            (state != "retired" && state != "applied" && state != "conflict"))
            throw RuleError("Няма потвърждение за правилния опит.");
    };
    delivery.close = [](Store& s, const retirement_queue::Row& row, const Json& reply) {
        const std::string local = text_of(row.body, "localRequestId");
        auto record = refund_queue::open_record(s, local);
        // If the refund was sent anew under mac_attempt2 while the job still targets mac_attempt1,
        // closing would hide a live attempt; the same goes for a payout begun in the meantime.
        if (!record || text_of(*record, "processOperationId") != text_of(row.body, "targetOperationId") ||
            json::truthy(member(*record, "paymentOperationId")))
            throw RuleError("Опитът е променен. Нужно е сверяване.");
        (*record)["processClosedAt"] = s.stamp();
        (*record)["processClosureReceipt"] = reply;
        (*record)["syncStatus"] = "local";
        refund_queue::save(s, *record);
        s.log("refund-attempt-retired", local, nullptr, reply, text_of(row.body, "operator"));
    };
    retirement_queue::drain(store, kTable, delivery);
}

Json review(Store& store, const std::string& id, const Json& op, const Json& note) {
    retirement_queue::Review how;
    how.not_settled = "Резултатът още се проверява.";
    how.log = [](Store& s, const retirement_queue::Row& row, const std::string& who, const std::string& text) {
        // This event is filed under the plan's requestId, whereas the closing event above uses
        // localRequestId.
        s.log("refund-attempt-retirement-reviewed", text_of(row.body, "requestId"), row.receipt, Json(text), who);
    };
    return retirement_queue::review(store, kTable, id, op, note, how);
}

bool pending(Store& store) { return retirement_queue::any_pending(store, kTable); }

Json rows(Store& store) { return retirement_queue::rows(store, kTable); }

}  // namespace mealtix::refund_recovery
