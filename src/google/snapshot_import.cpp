/*
 * Takes a received Google copy into the ledger as one transaction. Parsing, validation and the
 * proof run first, without the write lock, against the snapshot stored at that moment. Inside the
 * lock the stored version is compared again, and the checks that depend on the old snapshot are
 * repeated if it has moved. Sales, refunds and the new snapshot are then written together, so a
 * throw on the way leaves the earlier data in place. The snapshot's storage text is made in two
 * parts, which ties the order of members in build to what may change inside the lock.
 */
#include "google/snapshot_import.hpp"

#include <map>
#include <optional>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "google/google_returns.hpp"
#include "google/google_sales.hpp"
#include "google/snapshot_proof.hpp"
#include "google/snapshot_validation.hpp"
#include "ledger/store.hpp"
#include "ledger/trusted_clock.hpp"

namespace mealtix::snapshot_import {

namespace {

using json::flag;
using json::member;
using json::text_of;
using Steady = std::chrono::steady_clock;

// Absent (or null) members of the received snapshot read as their default.
Json received(const Json& result, const char* key, Json fallback) {
    const Json& value = member(result, key);
    // The fallback is for an absent key. A key that is present with null gives null: with fallback
    // 0, {} reads as 0 and {"requestArchiveVersion": null} as null.
    return value.is_null() && !(result.is_object() && result.contains(key)) ? fallback : value;
}

// The received exportedAt as text; empty when absent, null or empty.
std::string exported_at(const Json& result) {
    const Json& value = member(result, "exportedAt");
    if (value.is_null()) return "";
    if (!value.is_string()) throw RuleError("Невалиден час на Google копието.");
    return value.get<std::string>();
}

// The snapshot only moves forward: an earlier time than the stored one is refused, an
// equal one accepted.
void check_time(const std::string& exported, const Json& old) {
    // A copy without a time is accepted here; build then stamps it with the store's own time.
    if (exported.empty()) return;
    const auto now = clock::parse_iso(exported);
    // An unreadable time would refuse every later copy once stored; refuse it now.
    if (!now) throw RuleError("Невалиден час на Google копието.");
    const std::string last = text_of(old, "lastSuccess");
    if (last.empty()) return;
    const auto before = clock::parse_iso(last);
    // A time with an offset and one without cannot be put in order, so a mixed pair is refused.
    if (!before || now->offset.has_value() != before->offset.has_value())
        throw RuleError("Невалиден час на Google копието.");
    // With offsets the instants count, not the clock readings: 10:00+02:00 is 08:00 UTC and so
    // earlier than 08:30 UTC. Without offsets the local times are compared.
    const bool earlier = now->offset ? now->instant() < before->instant() : now->local < before->local;
    if (earlier) throw RuleError("Получено е по-старо Google копие. Запазените данни остават.");
}

// Every sale the stored snapshot knew is still in the received list.
void check_complete(const Json& old, const std::set<std::string>& ids) {
    const Json& old_sales = member(old, "sales");
    // With no earlier list, as before a first import, there is nothing that could be missing.
    if (!old_sales.is_array()) return;
    for (const Json& sale : old_sales) {
        const Json& id = member(sale, "id");
        // New sales are welcome, lost ones are not: with A and B stored, a copy holding A and C is
        // refused because of B.
        if (id.is_string() && !ids.contains(id.get<std::string>()))
            throw RuleError("Непълно Google копие: липсват познати покупки. Последните данни са запазени.");
    }
}

// Lets a missing revision count as 0, so that a first registry passes against an empty old
// snapshot.
double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

void check_registry(const Json& registry, const Json& old) {
    if (registry.empty()) return;
    // With revision 7 stored, 6 is refused and 7 is accepted again. A registry that brings no
    // revision counts as 0.
    if (number_or_zero(member(registry, "registryRevision")) < number_or_zero(member(old, "registryRevision")))
        throw RuleError("Получен е по-стар TEST регистър. Последните данни се запазват.");
}

void check_reliability(const Json& result) {
    const Json& reliability = member(result, "reliability");
    if (reliability.is_null()) return;
    // pending may be left out, but when it is there it must be an array.
    const bool sound = reliability.is_object() && (!reliability.contains("pending") || reliability["pending"].is_array());
    if (!sound) throw RuleError("Невалидно състояние на Google.");
}

// The checks that depend on the previous snapshot, in their order; the archive
// projection that results.
Json recheck(const Json& result, const Json& old, const std::string& exported, const std::set<std::string>& ids,
             const Json& registry) {
    // Repeats what import_snapshot checked before the lock, this time against the snapshot stored
    // now. The checks that read the received copy alone need no second run.
    check_time(exported, old);
    Json projection = snapshot_validation::validate_projection(result, old);
    check_complete(old, ids);
    check_registry(registry, old);
    return projection;
}

// The order of the assignments matters, because stored_text splits the members at googleWeekStart.
// A member that changes inside the transaction, such as requestArchives or salesProof, has to be
// set before that one; otherwise the text made earlier would be stored with its old value.
Json build(Store& store, const Json& result, const Json& registry, const Json& projection, const Json& proof,
           Json requests, Json records, const Json& sales, const std::string& exported) {
    Json s = Json::object();
    for (const auto& [key, value] : registry.items()) s[key] = value;
    const Json& form = member(result, "formDelivery");
    s["formDelivery"] = form.is_object() ? form : Json(nullptr);
    s["reportAuthRevision"] = received(result, "reportAuthRevision", nullptr);
    s["reportAuthConfigured"] = received(result, "reportAuthConfigured", false);
    s["refundAttemptRetirementVersion"] = received(result, "refundAttemptRetirementVersion", 0);
    s["requestArchiveVersion"] = received(result, "requestArchiveVersion", 0);
    s["requestArchives"] = projection;
    s["transferRetirementVersion"] = received(result, "transferRetirementVersion", 0);
    s["salesProof"] = proof;
    const Json& week = member(result, "googleWeekStart");
    s["googleWeekStart"] = week.is_string() ? week : Json("");
    s["localSaleChangesVersion"] = received(result, "localSaleChangesVersion", 0);
    s["localMonthlyChangesVersion"] = received(result, "localMonthlyChangesVersion", 0);
    // Any value other than 2, or none, is recorded as 1.
    s["localMonthlyProofVersion"] = member(result, "localMonthlyProofVersion") == 2 ? 2 : 1;
    const Json& reliability = member(result, "reliability");
    s["reliability"] = reliability.is_object() ? reliability : Json(nullptr);
    for (const char* key : {"manualRequestsVersion", "refundCancellationVersion", "decisionsVersion",
                            "settlementVersion", "refundPaymentVersion", "reserveSalesImportVersion"})
        s[key] = received(result, key, 0);
    s["requests"] = std::move(requests);
    s["records"] = std::move(records);
    s["sales"] = sales;
    // The next import compares its own time with this value.
    s["lastSuccess"] = exported.empty() ? store.stamp() : exported;
    return s;
}

// The snapshot's members from googleWeekStart on (the requests, records and sales) do
// not change inside the transaction: their part of the storage text is made before it.
constexpr const char* kFirstOfTail = "googleWeekStart";

// ", \"key\": value" of each member of the head (before kFirstOfTail) or of the tail.
std::string members_text(const Json& snapshot, bool tail) {
    std::string out;
    bool in_tail = false;
    for (const auto& [key, value] : snapshot.items()) {
        // Once the first tail key is met, the flag stays set for the rest. This needs a Json that
        // keeps the order of insertion.
        in_tail = in_tail || key == kFirstOfTail;
        if (in_tail != tail) continue;
        out += ", ";
        out += json::storage(Json(key));
        out += ": ";
        out += json::storage(value);
    }
    return out;
}

// The storage text of the whole snapshot: the head made now and the tail made before.
std::string stored_text(const Json& snapshot, const std::string& tail) {
    // The parts begin with ", ", so the first two characters of the head are dropped: ", \"a\": 1"
    // and ", \"b\": 2" become {"a": 1, "b": 2}. The head is not empty, as build puts formDelivery
    // and others there.
    return "{" + members_text(snapshot, false).substr(2) + tail + "}";
}

// A request the till itself holds is known by its bare id.
void use_local_ids(Store& store, Json& requests) {
    std::set<std::string> local;
    for (const Json& request : store.requests()) local.insert(text_of(request, "id"));
    if (local.empty()) return;
    for (Json& request : requests) {
        const std::string remote = text_of(request, "remoteId");
        // A request with remoteId "r7" gets requestId "r7" when the till holds a request of that
        // id; others keep the id they came with.
        if (!remote.empty() && local.contains(remote)) request["requestId"] = remote;
    }
}

// Changes the refund in memory and leaves saving to merge_refunds. If the plans differ, the
// payment fields are not taken over; if they agree, the refund is marked synced and then takes
// Google's payment and cancellation.
void merge_refund(Store& store, Json& refund, const Json& record, const RefundQueue& queue) {
    const Json& plan = member(refund, "plan");
    if (!google_returns::financial_plan_matches(plan, record)) {
        // Money already paid out locally is not undone by a differing plan. The refund keeps its
        // fields and the conflict hook is told, unless the payment has been reviewed.
        if (flag(refund, "paymentOperationId")) {
            if (!flag(refund, "paymentReviewedAt") && queue.conflict)
                queue.conflict(store, refund, "Финансовият план от Google се различава след местното изплащане.",
                               record);
        } else {
            refund["syncStatus"] = "conflict";
            refund["error"] = "Финансовият план от Google се различава. Нужно е сверяване.";
        }
        return;
    }
    const bool settled = queue.reconcile && queue.reconcile(store, refund, record);
    refund["syncStatus"] = "synced";
    refund["error"] = "";
    // The hook has settled the refund itself, so the record must not overwrite its payment fields
    // below.
    if (settled) return;

    // A key the record lacks leaves the local value of the plan as it is.
    if (record.contains("cancelled")) refund["plan"]["cancelled"] = record["cancelled"];
    if (record.contains("cancellation")) refund["plan"]["cancellation"] = record["cancellation"];
    const std::string paid_at = text_of(record, "paidAt");
    refund["paidAt"] = paid_at;
    // While a local payment is pending and Google shows no paidAt, the local paidBy is kept. Once
    // paidAt arrives, the name comes from the record and the payment is no longer pending.
    if (!paid_at.empty() || !flag(refund, "paymentPending")) refund["paidBy"] = text_of(record, "paidBy");
    if (!paid_at.empty()) refund["paymentPending"] = false;
    // A cancelled refund has nothing left to send, so both pending marks are cleared.
    if (json::is_true(record, "cancelled")) {
        refund["cancellationPending"] = false;
        refund["paymentPending"] = false;
    }
}

void merge_refunds(Store& store, const Json& records, const RefundQueue& queue) {
    if (!queue.refunds) return;
    std::map<std::string, const Json*> by_request;
    // The map points into records, which must outlive it. For a repeated requestId the first
    // record wins, as emplace does not replace.
    for (const Json& record : records) by_request.emplace(text_of(record, "requestId"), &record);
    for (Json refund : queue.refunds(store)) {
        const auto record = by_request.find(text_of(member(refund, "plan"), "requestId"));
        // A refund that Google does not list yet is left untouched and is not saved.
        if (record == by_request.end()) continue;
        merge_refund(store, refund, *record->second, queue);
        if (queue.save) queue.save(store, refund);
    }
}

}  // namespace

Json import_snapshot(Store& store, const Json& result, const platform::Env& env, const ImportHooks& hooks,
                     ImportTimes* times) {
    const auto start = Steady::now();
    google_cache::initialize(store);
    if (member(result, "protocol") != 3) throw RuleError("Нужна е версия 0.5 на Google копието.");

    // Everything that needs no write lock: parsing, the checks and the proof.
    // The text and its version from one read, so the version names what was checked.
    std::optional<std::string> old_text, old_version;
    store.read_snapshot([&] {
        old_text = google_cache::stored_text(store);
        old_version = google_cache::stored_version(store);
    });
    const Json old = google_cache::snapshot_of(old_text);
    const std::string exported = exported_at(result);
    // Done before the costly validation, so an older copy is refused early.
    check_time(exported, old);
    Json projection = snapshot_validation::validate_projection(result, old);
    Json requests = snapshot_validation::validate_requests(result);
    Json records = google_returns::validate_records(member(result, "records"));
    const Json sales = snapshot_validation::validate_sales(member(result, "sales"));
    std::set<std::string> ids;
    for (const Json& sale : sales) ids.insert(sale["id"].get<std::string>());
    check_complete(old, ids);
    Json proof = snapshot_proof::verify(connection_file::credentials(store), result, sales);
    check_reliability(result);
    const Json registry = snapshot_validation::validate_snapshot(result, env);
    check_registry(registry, old);
    // Must come before build, because the requests belong to the tail whose text is made ahead of
    // the transaction.
    use_local_ids(store, requests);
    Json snapshot = build(store, result, registry, projection, proof, std::move(requests), std::move(records), sales,
                          exported);
    const std::string tail = members_text(snapshot, true);
    // Prepared here to shorten the time under the lock; import_sales takes the result inside it.
    const google_sales::Prepared prepared = google_sales::prepare(store, sales);
    const bool verified = text_of(snapshot["salesProof"], "state") == "verified";
    std::optional<snapshot_proof::LocalProof> local_proof;
    if (verified) local_proof.emplace(sales);

    Steady::time_point locked_from;
    store.atomic_write([&] {
        // Taken inside the callback, so waiting for the transaction does not count as locked time.
        locked_from = Steady::now();
        // An exchange file is imported beside the worker's own import: the snapshot
        // stored now is the one this copy must move forward from.
        // The version row tells it without reading megabytes inside the lock.
        const std::optional<std::string> now_version = google_cache::stored_version(store);
        // If either version is missing, the full stored texts are compared instead.
        const bool same = old_version && now_version ? *old_version == *now_version
                                                     : google_cache::stored_text(store) == old_text;
        if (!same) {
            const Json current = google_cache::snapshot_of(google_cache::stored_text(store));
            // Say this copy is from 10:00 and was checked against one from 09:00, but another
            // import has since stored 10:05: recheck throws and nothing is written. If it passes,
            // the new projection still reaches storage, since requestArchives is in the head.
            snapshot["requestArchives"] = recheck(result, current, exported, ids, registry);
        }
        google_sales::import_sales(store, sales, &prepared);
        trusted_clock::observe_google_time(store, member(result, "exportedAt"));
        if (verified) {
            // Runs after import_sales, so it sees the ledger with this copy's sales in it.
            snapshot_proof::verify_local(store, *local_proof);
            snapshot["salesProof"]["storedAt"] = clock::utc_stamp(store.now());
        }
        merge_refunds(store, snapshot["records"], hooks.refund_queue);
        // The head is rendered at this point, after requestArchives and storedAt have received
        // their final values.
        google_cache::replace_snapshot_text(store, stored_text(snapshot, tail));
        google_cache::delete_error(store);
    });
    const auto committed = Steady::now();
    if (times) {
        // Includes the commit, as committed is read after atomic_write returns.
        times->locked = committed - locked_from;
        times->total = committed - start;
    }
    // Called after the commit, so a throw from the hook does not undo the import.
    if (hooks.reconcile_sale_changes) hooks.reconcile_sale_changes(store, sales);
    return snapshot;
}

}  // namespace mealtix::snapshot_import
