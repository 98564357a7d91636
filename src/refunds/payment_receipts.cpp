/*
 * Tracks a refund payout as fields on its queue record, from the local mark to the shared ledger's
 * proof. An intent stores an operation id and the expected facts, delivery submits them under that
 * id, and a later shared record is compared with them before paidAt is filled in. A disagreement
 * sets paymentConflict, which a staff review clears. Callers save the record after recording an
 * intent or reconciling, while delivery and review save it themselves.
 */
#include "refunds/payment_receipts.hpp"

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/received_values.hpp"
#include "ledger/store.hpp"

namespace mealtix::payment_receipts {

namespace {

using json::flag;
using json::member;
using json::text_of;

constexpr const char* kNeedsCheck = "Нужно е сверяване на връщането.";

// The fallback is static so that the returned reference stays valid when the plan is missing or is
// not an object.
const Json& plan_of(const Json& record) {
    static const Json none = Json::object();
    const Json& plan = member(record, "plan");
    return plan.is_object() ? plan : none;
}

// An absent settlement and a null one both mean a plain cash payout.
const Json& settlement_of(const Json& object) { return member(object, "settlement"); }

bool same_settlement(const Json& a, const Json& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    return json::same_unordered(a, b);
}

bool paid(const Json& google_record) { return !text_of(google_record, "paidAt").empty(); }

std::string device_of(Store& store) { return text_of(store.config(), "device"); }

}  // namespace

std::string new_operation_id(const std::string& device, const std::string& plan_request_id) {
    return "mac_" + crypto::sha256_hex(device + "|paid|" + plan_request_id + "|" + crypto::uuid4());
}

void intent(Json& record, const std::string& op, const Json& settlement, const std::string& device,
            const std::string& now) {
    const Json plan = plan_of(record);  // a copy: the record grows below
    const std::string operation = new_operation_id(device, text_of(plan, "requestId"));
    if (!settlement.is_null()) record["settlement"] = settlement;
    // paidAt is left alone here: the shared ledger's receipt fills it in reconcile, not this local
    // mark.
    record["paidBy"] = op;
    record["paymentPending"] = true;
    record["paymentRequestedAt"] = now;
    record["paidLocallyAt"] = now;
    record["paymentAcknowledged"] = false;
    record["paymentOperationId"] = operation;
    record["paymentDevice"] = device;
    Json expected = Json::object();
    expected["cents"] = member(plan, "cents");
    expected["student"] = member(plan, "student");
    expected["className"] = member(plan, "className");
    expected["paymentOperationId"] = operation;
    expected["deviceId"] = device;
    if (!settlement.is_null()) expected["settlement"] = settlement;
    record["paymentExpected"] = std::move(expected);
}

Json job(const Json& record) {
    Json out = Json::object();
    out["action"] = "paid";
    // The plan's own id is sent, such as r-1, while the queue record may be stored under
    // google:r-1.
    out["requestId"] = member(plan_of(record), "requestId");
    out["operator"] = text_of(record, "paidBy");
    if (record.contains("paymentExpected") && !record["paymentExpected"].is_null())
        out["expectedPayment"] = record["paymentExpected"];
    return out;
}

std::string operation_id(const Json& record, const std::string& device) {
    const std::string stored = text_of(record, "paymentOperationId");
    if (!stored.empty()) return stored;
    // Without a stored id the hash leaves out the UUID, so a retry for the same device and request
    // gets the same id.
    return "mac_" + crypto::sha256_hex(device + "|paid|" + text_of(plan_of(record), "requestId"));
}

bool connection_lost(const std::exception& error) {
    if (dynamic_cast<const GoogleConnectionError*>(&error) || dynamic_cast<const ApiTransportError*>(&error))
        return true;
    // Some lost connections arrive as a plain RuleError, so the text decides: "Google връзката е
    // изключена." contains the second fragment and counts as lost.
    const std::string message = error.what();
    return message.find("Няма потвърдена връзка") != std::string::npos ||
           message.find("изключена") != std::string::npos;
}

Delivered deliver(Store& store, Json& record, const Json& cache, const refund_queue::Submit& submit) {
    // Waiting sets no conflict and leaves paymentPending as it is, so the payout can be submitted
    // later, once the cache reports the version.
    const auto wait = [&](const char* why) {
        record["paymentError"] = why;
        refund_queue::save(store, record);
        return Delivered::Next;
    };
    // The split gate comes first, so a record with a settlement gets its own message even when
    // both versions are missing.
    if (!settlement_of(record).is_null() && !received::is_one(member(cache, "settlementVersion")))
        return wait("Прихващането чака съвместим Google API.");
    if (!received::is_one(member(cache, "refundPaymentVersion")))
        return wait("Изплащането е запазено местно. Чака съвместим Google API.");

    Json receipt;
    try {
        sql::assert_no_write_transaction();
        receipt = submit(operation_id(record, device_of(store)), job(record));
    } catch (const RuleError& e) {
        if (connection_lost(e)) {
            record["paymentError"] = e.what();
            refund_queue::save(store, record);
            return Delivered::Stop;
        }
        // A refusal needs a person to look at it. The conflict carries no evidence, because no
        // receipt came back.
        conflict(record, e.what(), nullptr);
        refund_queue::save(store, record);
        return Delivered::Next;
    }
    const std::string state = text_of(receipt, "state");
    if (state == "pending") return Delivered::Next;
    if (state == "applied") {
        // Delivered, not yet paid: only a snapshot's receipt confirms the payout.
        record["paymentAcknowledged"] = true;
    } else {
        const std::string error = text_of(receipt, "error");
        conflict(record, error.empty() ? kNeedsCheck : error, receipt);
    }
    refund_queue::save(store, record);
    return Delivered::Next;
}

// Null evidence leaves an earlier paymentRemoteEvidence in place. paymentPending is not touched,
// and saving is left to the caller.
void conflict(Json& record, const std::string& message, const Json& evidence) {
    record["paymentConflict"] = true;
    record["paymentError"] = message;
    if (!evidence.is_null()) record["paymentRemoteEvidence"] = Json(evidence);
}

// The order of the checks is fixed: a finished review wins, then an open conflict, then a
// cancellation, and only then are the paid facts compared. The first mismatch returns at once, so
// it is the one reported.
bool reconcile(Json& record, const Json& google_record) {
    if (text_of(record, "paymentOperationId").empty()) return false;
    if (!text_of(record, "paymentReviewedAt").empty()) return true;
    const bool cancelled = json::is_true(google_record, "cancelled");
    if (flag(record, "paymentConflict")) {
        // The conflict keeps its first evidence; what the shared ledger did later is kept beside it.
        if (paid(google_record) || cancelled) record["paymentRemoteFinancialEvidence"] = Json(google_record);
        return true;
    }
    if (cancelled) {
        conflict(record, "Връщането е анулирано в Google след местното отбелязване.", google_record);
        return true;
    }
    if (!paid(google_record)) return true;

    const Json& given = member(google_record, "paymentReceipt");
    // A missing receipt becomes an empty object, so its operation id is not a string and the
    // payout counts as another operation's.
    const Json receipt = given.is_object() ? given : Json::object();
    const Json& id = member(receipt, "operationId");
    if (!id.is_string() || id != record["paymentOperationId"]) {
        conflict(record, "Изплащането в Google е от друга или неустановена операция. Нужно е сверяване.",
                 google_record);
        return true;
    }
    // An amount that cannot be read on either side counts as different, just as 500 against a
    // planned 560 does.
    const auto cents = received::integer(member(receipt, "cents"));
    const auto planned = received::integer(member(plan_of(record), "cents"));
    if (!cents || !planned || *cents != *planned) {
        conflict(record, "Сумата на Google потвърждението се различава.", google_record);
        return true;
    }
    // The receipt's settlement is what counts here, not one at the top of google_record.
    if (!same_settlement(settlement_of(receipt), settlement_of(record))) {
        conflict(record, "Прихващането в Google потвърждението се различава. Нужно е сверяване.", google_record);
        return true;
    }
    record["paidAt"] = google_record["paidAt"];
    if (google_record.contains("paidBy") && google_record["paidBy"].is_string())
        record["paidBy"] = google_record["paidBy"];
    record["paymentPending"] = false;
    record["paymentAcknowledged"] = true;
    record["paymentError"] = "";
    return true;
}

Json review(Store& store, const std::string& request_id, const Json& note, const Json& op) {
    // The note must be non-empty after stripping, but its length is measured before, so
    // surrounding spaces count towards the 1000.
    const bool note_ok = note.is_string() && !text::strip(note.get<std::string>()).empty() &&
                         text::length(note.get<std::string>()) <= 1000;
    const bool op_ok = op.is_string() && !text::strip(op.get<std::string>()).empty();
    if (!note_ok || !op_ok) throw RuleError("Задай служител и бележка от проверката.");
    store.atomic_write([&] {
        // The record is read inside the transaction, so the flag tested is the stored one, and a
        // second review of a closed conflict is refused.
        auto record = refund_queue::open_record(store, request_id);
        if (!record || !flag(*record, "paymentConflict")) throw RuleError("Няма нерешено изплащане за проверка.");
        Json& r = *record;
        r["paymentConflict"] = false;
        r["paymentPending"] = false;
        // This stamp makes reconcile leave the record alone from now on; paidAt is not filled in.
        r["paymentReviewedAt"] = store.stamp();
        r["paymentReviewedBy"] = text::strip(op.get<std::string>());
        r["paymentReviewNote"] = text::strip(note.get<std::string>());
        refund_queue::save(store, r);
        Json after = Json::object();
        for (const char* key : {"paymentOperationId", "paymentReviewNote", "paymentReviewedBy", "paymentReviewedAt"})
            after[key] = member(r, key);
        store.log("refund-payment-reviewed", request_id, nullptr, after);
    });
    return Json{{"ok", true}};
}

Json view(const Json& record) {
    static const char* const kOverlay[] = {
        "requestId",          "createdAt",      "paidAt",          "paidBy",
        "syncStatus",         "error",          "cancellationPending", "paymentPending",
        "paymentOperationId", "paidLocallyAt",  "paymentConflict", "paymentError",
        "paymentReviewedAt",  "paymentReviewNote", "paymentRemoteEvidence", "paymentRemoteFinancialEvidence",
        "settlement",         "processReceipt",
    };
    // Starts from a copy of the plan, so cents and student come from it. A listed key present on
    // the record replaces the plan's, even with a null value.
    Json out = plan_of(record);
    for (const char* key : kOverlay)
        if (record.is_object() && record.contains(key)) out[key] = record[key];
    return out;
}

}  // namespace mealtix::payment_receipts
