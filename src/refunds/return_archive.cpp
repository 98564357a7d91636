/*
 * Queues changes to the archive flag of refund requests, delivers them to the gateway and merges
 * the results into the request rows. submit() stores a pending row, drain() sends it and keeps a
 * reply that verify_receipt() accepts, and dismiss() closes a refused one. states() combines the
 * cached archive entries with the local rows, and decorate() puts the outcome on each request.
 * submit() relies on that decoration through its view, since it compares the user's expected
 * revision with the one shown there.
 */
#include "refunds/return_archive.hpp"

#include <sqlite3.h>

#include <map>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/google_cache.hpp"
#include "google/outbound_queue.hpp"
#include "google/received_values.hpp"
#include "google/snapshot_validation.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/store.hpp"

namespace mealtix::return_archive {

namespace {

using json::member;
using json::text_of;

// The shared archive names requests without the prefix of the Google rows.
std::string shared_id(const std::string& request_id) {
    static const std::string kPrefix = "google:";
    // "google:r-7" becomes "r-7", and an id without the prefix stays as it is, so both forms meet
    // under one key.
    return request_id.starts_with(kPrefix) ? request_id.substr(kPrefix.size()) : request_id;
}

// One row of the queue table. The body is kept twice: as text for the exact comparison in
// submit(), and parsed for reading its members.
struct Operation {
    std::string id;
    std::string text;  // the stored body
    Json body;
    std::string state;
    Json receipt;  // null until a receipt arrives
};

// Insertion order matters to states(), where a later open row replaces an earlier one for the same
// request. Rows with an unreadable body stay in the list with a null body.
std::vector<Operation> operations(Store& store) {
    std::vector<Operation> out;
    if (!store.has_table(kTable)) return out;
    auto q = store.db.prepare("SELECT id, body, state, receipt FROM request_archive_operations ORDER BY rowid");
    while (q.step()) {
        Operation op;
        op.id = q.text(0);
        op.text = q.text(1);
        op.body = json::parse_or_null(op.text);
        op.state = q.text(2);
        const std::string receipt = q.text(3);
        op.receipt = receipt.empty() ? Json() : json::parse_or_null(receipt);
        out.push_back(std::move(op));
    }
    return out;
}

// An open operation blocks another change to its request and overrides the known archive entry.
// "applied" and "dismissed" rows do neither.
bool open(const Operation& op) { return op.state == "pending" || op.state == "conflict"; }

// A missing entry or a non-integer revision counts as 0, so the first change to a request that was
// never archived must expect revision 0.
std::int64_t revision_of(const Json& entry) {
    const Json& revision = member(entry, "revision");
    return revision.is_number_integer() ? revision.get<std::int64_t>() : 0;
}

bool archive_supported(const Json& cache) { return received::is_one(member(cache, "requestArchiveVersion")); }

// The archive state of every request that has one, by request id without the prefix.
std::map<std::string, Json> states(const Json& cache, const std::vector<Operation>& ops) {
    std::map<std::string, Json> out;
    const Json& entries = member(cache, "requestArchives");
    if (entries.is_array())
        for (const Json& entry : entries)
            if (entry.is_object()) out[text_of(entry, "requestId")] = entry;
    for (const Operation& op : ops) {
        // Applied receipts bridge the time until the cached snapshot contains the change.
        if (op.state != "applied") continue;
        const Json& entry = member(op.receipt, "archive");
        // Indexing the map creates a null entry for a request not seen before. Its revision reads
        // as 0, so a receipt at revision 1 or more replaces it.
        Json& known = out[text_of(op.body, "requestId")];
        // Only a strictly higher revision wins. With 2 in the cache and 3 in a receipt the receipt
        // is shown; once the cache holds 4, the cache is.
        if (entry.is_object() && revision_of(entry) > revision_of(known)) known = entry;
    }
    // Open operations go last, so they cover the cached and the applied entries whatever the
    // revisions are.
    for (const Operation& op : ops) {
        if (!open(op)) continue;
        Json state = op.body.is_object() ? op.body : Json::object();
        // The body carries the revision the change was based on, not a new one. A change made over
        // revision 2 is shown with revision 2 until it is applied.
        state["revision"] = member(op.body, "expectedRevision");
        state["syncStatus"] = op.state;
        state["receipt"] = op.receipt.is_object() ? op.receipt : Json::object();
        out[text_of(op.body, "requestId")] = std::move(state);
    }
    // Removes the null entries that the indexing above left for applied rows without a usable
    // archive.
    std::erase_if(out, [](const auto& item) { return item.second.is_null(); });
    return out;
}

Json cached(Store& store) {
    const auto snapshot = google_cache::snapshot_without_sales(store);
    return snapshot ? *snapshot : Json::object();
}

bool blank(const Json& value) { return !value.is_string() || text::strip(value.get<std::string>()).empty(); }

bool within(const Json& value, std::size_t max) {
    return value.is_string() && text::length(value.get<std::string>()) <= max;
}

Json answer(const std::string& id, const std::string& state) {
    return Json{{"ok", true}, {"operationId", id}, {"state", state}};
}

// The body as stored and sent: sorted keys, the request id without the prefix.
Json body_of(Store& store, const Json& data) {
    // The device and till name come from this store's settings, not from the caller's data.
    const Json config = store.config();
    Json body = Json::object();
    body["archived"] = data["archived"];
    body["deviceId"] = text_of(config, "device");
    body["expectedRevision"] = data["expectedRevision"];
    body["note"] = data["note"];
    body["operationId"] = data["operationId"];
    body["operator"] = data["operator"];
    body["requestId"] = shared_id(data["requestId"].get<std::string>());
    body["tillName"] = text_of(config, "tillName");
    return body;
}

// Checks types and lengths before submit() opens its transaction, so body_of() can index these
// members directly. The limit of 127 characters applies to the request id as given, with its
// prefix if it has one. JSON true is no integer and is refused as a revision.
void check_form(const Json& data) {
    const Json& id = member(data, "operationId");
    const Json& request = member(data, "requestId");
    const Json& expected = member(data, "expectedRevision");
    const bool valid = id.is_string() && valid_operation_id(id.get<std::string>()) && request.is_string() &&
                       !request.get<std::string>().empty() && text::length(request.get<std::string>()) <= 127 &&
                       expected.is_number_integer() && expected.get<std::int64_t>() >= 0 &&
                       member(data, "archived").is_boolean();
    if (!valid) throw RuleError("Невалидно архивиране.");
    const Json& op = member(data, "operator");
    const Json& note = member(data, "note");
    if (blank(op) || blank(note) || !within(op, 120) || !within(note, 1000))
        throw RuleError("Задай служител и причина.");
}

// A receipt's archive entry passes the same checks as an entry of the shared archive.
bool valid_entry(const Json& entry) {
    // The entry is wrapped as a one-entry archive so that the snapshot's own validation judges it.
    // A RuleError means invalid; other exceptions pass through.
    try {
        Json shared = Json::object();
        shared["requestArchiveVersion"] = 1;
        shared["requestArchives"] = Json::array({entry});
        snapshot_validation::validate_projection(shared, Json::object());
        return true;
    } catch (const RuleError&) {
        return false;
    }
}

}  // namespace

void initialize(Store& store) {
    store.atomic_write([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS request_archive_operations (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
            "state TEXT NOT NULL, receipt TEXT NOT NULL)");
    });
}

void decorate(Store& store, const Json& cache, Json& rows) {
    const std::map<std::string, Json> known = states(cache, operations(store));
    for (Json& row : rows) {
        const auto found = known.find(shared_id(text_of(row, "requestId")));
        row["archive"] = found == known.end() ? Json() : found->second;
    }
}

Json submit(Store& store, const Json& data, const View& view) {
    check_form(data);
    Json out;
    // The checks and the insert share one write transaction, so the revision that was compared is
    // still the current one when the row is stored. A refusal thrown inside leaves neither a row
    // nor an event.
    store.atomic_write([&] {
        const Json cache = cached(store);
        if (!archive_supported(cache)) throw RuleError("Обнови Google копието с поддръжка на общ архив.");
        const Json body = body_of(store, data);
        const std::string text = json::sorted(body);
        const std::string id = body["operationId"].get<std::string>();
        const std::string request = body["requestId"].get<std::string>();
        const std::vector<Operation> ops = operations(store);
        // A repeated id is looked for before open changes are. In the other order, a retry of a
        // pending call would run into its own row and be refused instead of answered.
        for (const Operation& op : ops)
            if (op.id == id) {
                // Keys are sorted, so equal data gives equal text and a plain string comparison
                // detects a reused id.
                if (op.text != text) throw RuleError("Повторен номер с различни данни.");
                out = answer(id, op.state);
                return;
            }
        for (const Operation& op : ops)
            if (open(op) && text_of(op.body, "requestId") == request)
                throw RuleError("Заявлението има чакащо архивиране или конфликт. Прегледай го.");

        const Json rows = view(store, cache);
        const Json* row = nullptr;
        for (const Json& candidate : rows)
            if (shared_id(text_of(candidate, "requestId")) == request) {
                // The pointer refers into rows, which therefore has to outlive its use below.
                row = &candidate;
                break;
            }
        if (!row || !json::is_true(*row, "processed")) throw RuleError("Архивират се само обработени заявления.");
        // A row without an archive entry has revision 0 here, so it accepts an expected revision
        // of 0 alone.
        if (revision_of(member(*row, "archive")) != body["expectedRevision"].get<std::int64_t>())
            throw RuleError("Архивът е променен. Обнови заявлението.");

        store.db.run("INSERT INTO request_archive_operations(id, body, state, receipt) VALUES (?, ?, 'pending', '')",
                     id, text);
        // The event is logged in the same transaction as the insert, so the two exist together or
        // not at all.
        store.log("request-archive-requested", request, nullptr, body, body["operator"].get<std::string>());
        out = answer(id, "pending");
    });
    return out;
}

void verify_receipt(const Json& body, const Json& reply) {
    const Json& state = member(reply, "state");
    if (member(reply, "operationId") != member(body, "operationId") || (state != "applied" && state != "conflict"))
        throw RuleError("Няма валидно потвърждение за архива.");
    // A refusal needs no archive entry: the matching operation id and the state "conflict" are
    // enough.
    if (state != "applied") return;
    const Json& entry = member(reply, "archive");
    const Json& expected = member(body, "expectedRevision");
    // The entry is validated first, so the comparisons read members of an entry that has passed.
    // The revision must be exactly one above the expected one: a change made over 2 is proved by
    // 3, and neither 2 nor 4 will do.
    if (!valid_entry(entry) || entry["requestId"] != member(body, "requestId") ||
        entry["archived"] != member(body, "archived") || !expected.is_number_integer() ||
        entry["revision"] != expected.get<std::int64_t>() + 1 || entry["operationId"] != member(body, "operationId"))
        throw RuleError("Потвърден е различен архивен запис.");
}

void drain(Store& store, std::shared_ptr<const apps_script_api::Connection> connection) {
    // Without archive support in the cached snapshot nothing is sent, and pending rows wait for a
    // later pass.
    if (!archive_supported(cached(store))) return;
    outbound_queue::Queue q;
    q.table = kTable;
    q.columns = {"id", "body"};
    q.state_column = "state";
    q.states = {"pending"};
    // The lambda holds its own shared pointer, which keeps the connection alive while the queue
    // uses it.
    q.send = [connection](Store& s, const outbound_queue::Row& row) {
        Json job = Json::object();
        job["kind"] = "archive";
        const Json body = row.parsed("body");
        // The body's members sit beside "kind" in the job, so a body member called "kind" would
        // overwrite it. body_of() writes none.
        for (const auto& [key, value] : body.items()) job[key] = value;
        return apps_script_api::remote(s, "multiTill", Json{{"job", std::move(job)}}, *connection);
    };
    q.receipt = [](const outbound_queue::Row& row, const Json& reply) {
        // This runs before any change is returned: a reply that does not fit the stored body
        // throws, and the row is not marked.
        verify_receipt(row.parsed("body"), reply);
        return outbound_queue::Changes{{"state", reply["state"]}, {"receipt", json::storage(reply)}};
    };
    // The row stays pending and is sent again under the same identity.
    q.failure = [](const outbound_queue::Row&, const std::string&) { return outbound_queue::Changes{}; };
    q.after_failure = outbound_queue::AfterFailure::Stop;
    outbound_queue::drain(store, q);
}

Json dismiss(Store& store, const std::string& id) {
    store.atomic_write([&] {
        std::optional<Operation> found;
        for (Operation& op : operations(store))
            if (op.id == id) found = std::move(op);
        if (!found || found->state != "conflict") throw RuleError("Няма доказано отказано архивиране.");
        // The stored receipt must itself be a refusal of this operation; the state column is not
        // accepted as proof.
        if (member(found->receipt, "state") != "conflict" || member(found->receipt, "operationId") != id)
            throw RuleError("Няма потвърден отказ.");
        // A dismissed row is no longer open, so the request shows its known entry again and a new
        // change can be submitted.
        store.db.run("UPDATE request_archive_operations SET state = 'dismissed' WHERE id = ?", id);
        store.log("request-archive-dismissed", text_of(found->body, "requestId"), nullptr, found->receipt);
    });
    return Json{{"ok", true}};
}

// Conflicts are not counted: they wait for a person, not for delivery.
bool pending(Store& store) {
    for (const Operation& op : operations(store))
        if (op.state == "pending") return true;
    return false;
}

// The body goes out as its stored text, not as an object. A receipt that is absent or cannot be
// parsed becomes an empty string.
Json rows(Store& store) {
    Json out = Json::array();
    for (const Operation& op : operations(store))
        out.push_back(Json{{"id", op.id},
                           {"body", op.text},
                           {"state", op.state},
                           {"receipt", op.receipt.is_null() ? std::string() : json::storage(op.receipt)}});
    return out;
}

}  // namespace mealtix::return_archive
