/*
 * Keeps a change to a sale whose transfer to Google is still open, and passes it on to the Google
 * sale changes once the transfer is synced. submit stores the request as a waiting row together
 * with the local sale it was based on. Later calls of advance check the transfer, let dispatch
 * queue the real change, and then copy that change's outcome back to the row. The follow-up and
 * the change it becomes share one id, which is how advance and dismiss find the change.
 * change_preview and change_submit choose between this path and the direct Google path.
 */
#include "google/sale_followups.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/google_sale_changes.hpp"
#include "google/sale_change_queues.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::sale_followups {

namespace {

using json::text_of;

constexpr const char* kKept = "Покупката има запазена промяна, която чака потвърждение или преглед.";

// One saved follow-up as text. body is JSON with payload, context and original; state is waiting,
// dispatched, synced, conflict or dismissed.
struct Row {
    std::string id;
    std::string sale_id;
    std::string body;
    std::string state;
    std::string error;
};

// Reads the whole table into memory, so advance can update rows while it loops over this snapshot.
std::vector<Row> read_rows(Store& store) {
    std::vector<Row> out;
    if (!store.has_table("sale_followups")) return out;
    auto q = store.db.prepare("SELECT id, sale_id, body, state, error FROM sale_followups ORDER BY rowid");
    while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)});
    return out;
}

std::optional<Row> find(Store& store, const std::string& id) {
    if (!store.has_table("sale_followups")) return std::nullopt;
    auto q = store.db.prepare("SELECT id, sale_id, body, state, error FROM sale_followups WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return Row{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

void set_state(Store& store, const std::string& id, const std::string& state, const std::string& error) {
    store.atomic_write(
        [&] { store.db.run("UPDATE sale_followups SET state = ?, error = ? WHERE id = ?", state, error, id); });
}

Json answer(const std::string& id, const std::string& state) {
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = id;
    out["state"] = state;
    return out;
}

// Member by member as values: a stored copy keeps its keys sorted, and a page's JSON writes
// a whole-euro price as 2 where the till has 2.0.
bool same_members(const Json& a, const Json& b, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!json::same_unordered(json::member(a, name), json::member(b, name))) return false;
    return true;
}

// Binds the follow-up to the confirmed sale and queues its change, in one transaction.
void dispatch(Store& store, const Row& row) {
    // The transfer and the sale are read again here because advance checked them outside this
    // transaction. If they no longer qualify, the return leaves the row waiting for a later call.
    store.atomic_write([&] {
        const auto [sale, transfer] = transfer_sale(store, row.sale_id);
        if (text_of(transfer, "state") != "synced" || !sale.is_object() || !json::is_true(sale, "transferred")) return;
        const Json body = json::parse(row.body);
        const Json& original = body.at("original");
        const Json& history = json::member(sale, "changeHistory");
        // The sale must still be the one saved by submit. created is compared as epoch
        // milliseconds rather than as stored, and a non-empty changeHistory counts as another
        // change even when all the listed members agree.
        const bool same = same_members(sale, original,
                                       {"week", "days", "prices", "total", "status", "name", "student", "grade", "letter"}) &&
                          sale_view::epoch_ms(json::member(sale, "created")) ==
                              sale_view::epoch_ms(json::member(original, "created")) &&
                          !(history.is_array() && !history.empty());
        if (!same) throw RuleError("Google покупката има друга промяна. Прегледай запазения избор.");

        const Json fresh = google_sale_changes::preview(store, row.sale_id, "", row.id);
        Json payload = body.at("payload");
        // The saved payload was accepted against a preview with a "local:" revision, so its target
        // and expected revision are replaced by those of the fresh Google preview before queuing.
        payload["targetSaleId"] = fresh["sale"]["saleId"];
        payload["expectedRevision"] = fresh["sale"]["revision"];
        Json stored = Json::object();
        stored["payload"] = payload;
        stored["context"] = fresh;
        // The change is queued under the follow-up's own id. advance and dismiss look it up by
        // that id through change_state, so a different id would leave the row dispatched for good.
        google_sale_changes::enqueue_local(store, row.id, row.sale_id, payload, canonical(stored), "", row.id);
        store.db.run("UPDATE sale_followups SET state = 'dispatched', error = '' WHERE id = ?", row.id);
    });
}

}  // namespace

// Sorted keys give equal objects equal text whatever their key order, so submit can compare whole
// documents as strings.
std::string canonical(const Json& value) { return json::compact_sorted(value); }

// Returns the local sale and its transfer row. The transfer stays null when the table or the row
// is absent, and its payload is still unparsed JSON text.
std::pair<Json, Json> transfer_sale(Store& store, const std::string& sid) {
    Json transfer = nullptr;
    if (store.has_table("reserve_transfers")) {
        auto q = store.db.prepare(
            "SELECT id, sale_id, payload, state, error, receipt FROM reserve_transfers WHERE sale_id = ?");
        q.bind(1, sid);
        if (q.step()) {
            transfer = Json::object();
            transfer["id"] = q.text(0);
            transfer["sale_id"] = q.text(1);
            transfer["payload"] = q.text(2);
            transfer["state"] = q.text(3);
            transfer["error"] = q.text(4);
            transfer["receipt"] = q.text(5);
        }
    }
    return {sales::find(store, sid), std::move(transfer)};
}

// Throws while any of these sales has a follow-up in waiting, dispatched or conflict; synced and
// dismissed ones do not block.
void assert_clear(Store& store, const std::set<std::string>& ids) {
    if (sale_change_queues::active_followup(store, ids)) throw RuleError(kKept);
}

Json preview(Store& store, const std::string& sid) {
    const auto [sale, transfer] = transfer_sale(store, sid);
    if (!sale.is_object() || transfer.is_null() || json::flag(sale, "readOnly") || !text_of(sale, "monthlyId").empty() ||
        text_of(sale, "status") != "active")
        throw RuleError("Нужна е активна седмична покупка за прехвърляне.");
    assert_clear(store, {sid});
    google_sale_changes::assert_not_pending(store, {sid});
    sales::assert_sale_refundable_edit(store, sale, /*allow_transfer=*/true);
    // A string revision is used as it is, so "r4" becomes "local:r4"; any other value goes through
    // json::storage first. submit compares this revision to notice an edit made since the preview.
    const Json& revision = json::member(sale, "revision");
    Json out = google_sale_changes::sale_preview(store, sale, sid,
                                                 "local:" + (revision.is_string() ? revision.get<std::string>()
                                                                                  : json::storage(revision)),
                                                 json::member(sale, "prices"));
    // change_submit reads this flag from the returned context to route the request to submit.
    out["waitingTransfer"] = true;
    return out;
}

Json submit(Store& store, const Json& data) {
    return store.atomic_write([&] {
        sale_change_queues::ensure_tables(store);
        const Json& id = json::member(data, "saleId");
        const Json& payload = json::member(data, "payload");
        const Json& context = json::member(data, "context");
        if (!id.is_string() || !text::is_identifier(id.get<std::string>(), 10, 120) || !payload.is_object() ||
            !context.is_object())
            throw RuleError("Невалидна последваща промяна.");
        const std::string oid = id.get<std::string>();
        const std::string sid = text_of(data, "localSaleId");
        Json request = Json::object();
        request["payload"] = payload;
        request["context"] = context;
        // A repeated request must be answered before preview runs, because its own active row
        // would make assert_clear throw. original is dropped since only the stored body has it.
        // The same sale and content return the current state and error without a second insert;
        // anything else under this id is refused.
        if (const auto row = find(store, oid)) {
            Json body = json::parse_or_null(row->body);
            if (body.is_object()) body.erase("original");
            if (row->sale_id != sid || canonical(body) != canonical(request)) throw RuleError("Повторен номер с различни данни.");
            Json out = answer(oid, row->state);
            out["error"] = row->error;
            return out;
        }

        const Json fresh = preview(store, sid);
        google_sale_changes::validate_payload(payload, oid, fresh["sale"], fresh["config"]);
        // Compares what the page was shown with the sale and prices as they are now, so a choice
        // made on an outdated preview is not saved.
        const bool agrees =
            same_members(context, fresh, {"waitingTransfer"}) &&
            same_members(json::member(context, "sale"), fresh["sale"],
                         {"saleId", "revision", "name", "classLetter", "total", "days"}) &&
            same_members(json::member(context, "config"), fresh["config"],
                         {"weekStart", "lunchPrice", "snackPrice", "specialPrice"});
        if (!agrees) throw RuleError("Покупката е променена. Отвори я отново.");

        const auto [sale, transfer] = transfer_sale(store, sid);
        const Json job = json::parse_or_null(text_of(transfer, "payload"));
        // The sale must match the copy inside the transfer request exactly, apart from key order;
        // otherwise the change would build on something other than what is being transferred.
        if (canonical(sale) != canonical(json::member(job, "sale")))
            throw RuleError("Местният оригинал се различава от заявката за прехвърляне.");

        Json body = request;
        // dispatch later compares the transferred sale with this copy.
        body["original"] = sale;
        store.db.run(
            "INSERT INTO sale_followups(id, sale_id, body, state, error, created) VALUES (?, ?, ?, 'waiting', '', ?)",
            oid, sid, canonical(body), store.stamp());
        store.log("sale-followup-request", sid, nullptr,
                  Json{{"id", oid}, {"operation", json::member(payload, "operation")}});
        return answer(oid, "waiting");
    });
}

// A sale that has a transfer row and is not readOnly gets the local preview; review_conflict
// matters only on the Google path.
Json change_preview(Store& store, const std::string& sid, const std::string& review_conflict) {
    const auto [sale, transfer] = transfer_sale(store, sid);
    if (!transfer.is_null() && sale.is_object() && !json::flag(sale, "readOnly")) return preview(store, sid);
    return google_sale_changes::preview(store, sid, review_conflict);
}

Json change_submit(Store& store, const Json& data) {
    return store.atomic_write([&] {
        sale_change_queues::ensure_tables(store);
        google_sale_changes::assert_not_retired(store, json::member(data, "saleId"));
        if (json::truthy(json::member(json::member(data, "context"), "waitingTransfer"))) return submit(store, data);
        return google_sale_changes::submit(store, data);
    });
}

// Moves each row at most one step per call: a row dispatched now has its change checked on the
// next call. Rows in conflict, synced or dismissed are left alone.
void advance(Store& store) {
    for (const Row& row : read_rows(store)) {
        if (row.state == "dispatched") {
            const auto change = sale_change_queues::change_state(store, row.id);
            // While the change is in any other state, the row stays dispatched.
            if (change && (change->state == "synced" || change->state == "conflict"))
                set_state(store, row.id, change->state, change->error);
            continue;
        }
        if (row.state != "waiting") continue;
        const auto [sale, transfer] = transfer_sale(store, row.sale_id);
        if (transfer.is_null()) continue;
        const std::string transfer_state = text_of(transfer, "state");
        if (transfer_state == "conflict") {
            const char* note = "Първоначалното прехвърляне изисква сверяване; промяната е запазена.";
            // The row stays waiting and only gains a note. The comparison avoids writing the same
            // note again on every call.
            if (row.error != note) set_state(store, row.id, "waiting", note);
            continue;
        }
        if (transfer_state != "synced" || !json::is_true(sale, "transferred") ||
            text_of(sale, "googleRevision").empty())
            continue;
        try {
            dispatch(store, row);
        } catch (const RuleError& e) {
            // Written after dispatch has left its transaction. The rule's message becomes the
            // row's error, and the loop goes on to the other follow-ups.
            set_state(store, row.id, "conflict", e.what());
        } catch (const Json::exception&) {
            set_state(store, row.id, "conflict", "Запазената промяна е непълна.");
        }
    }
}

Json dismiss(Store& store, const std::string& oid) {
    return store.atomic_write([&] {
        const auto row = find(store, oid);
        if (!row || (row->state != "waiting" && row->state != "conflict"))
            throw RuleError("Само неизпратена конфликтна чернова може да се откаже.");
        // A conflict copied from a queued change has that change under the same id and is refused
        // here. One raised because the sale differed from its original was thrown before queuing,
        // so it can be dismissed.
        if (sale_change_queues::change_state(store, oid))
            throw RuleError("Промяната е изпращана. Първо свери резултата от Google.");
        // The row is kept, so sending the same request again under this id answers dismissed
        // instead of saving it anew.
        store.db.run("UPDATE sale_followups SET state = 'dismissed' WHERE id = ?", oid);
        store.log("sale-followup-dismissed", row->sale_id, nullptr, Json(oid));
        return answer(oid, "dismissed");
    });
}

// Lists follow-ups in every state, including synced and dismissed, in rowid order.
Json rows(Store& store) {
    if (!store.has_table("sale_followups")) return Json::array();
    auto q = store.db.prepare("SELECT id, sale_id, body, state, error, created FROM sale_followups ORDER BY rowid");
    return text_rows(q);
}

}  // namespace mealtix::sale_followups
