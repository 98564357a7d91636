/*
 * Carries this till's sales into the shared ledger through the table reserve_transfers, which
 * holds at most one row per sale. A sale enters it automatically through queue_new or after a
 * review through candidates and approve; both end in enqueue, which freezes the job's text and
 * stores it as pending. drain sends pending rows and stores the gateway's reply, and bind_import
 * ties the sale found in a later snapshot to its local original, which then becomes read-only.
 * Withdrawn attempts are kept in retired_monthly, so that their identifiers can be refused later.
 * Writes that belong together share one atomic_write or the caller's transaction.
 */
#include "google/reserve_transfers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/operation_timing.hpp"
#include "google/transfer_exclusions.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_operations.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::reserve {

namespace {

using json::text_of;

constexpr std::size_t kMaxJobLength = 45000;
constexpr std::size_t kBatch = 20;
// The most sales one approve call takes. approve_all cuts a longer list into pieces of this size.
constexpr std::size_t kMaxApproveAll = 10000;
constexpr const char* kWaiting = "Продажбата е записана местно; чака Google";
constexpr const char* kChanged = "Продажбите са променени. Прегледай отново.";
constexpr const char* kExcluded = "Записът е изключен от прехвърляне и остава само в историята.";

// A transfer row without its receipt.
struct Transfer {
    std::string id, state, error, payload;
};

std::optional<Transfer> transfer_of(Store& store, const std::string& sale_id) {
    // The table is created on first need, so reads must accept its absence. A missing table means
    // that no sale has a transfer.
    if (!store.has_table("reserve_transfers")) return std::nullopt;
    auto q = store.db.prepare("SELECT id, state, error, payload FROM reserve_transfers WHERE sale_id = ?");
    q.bind(1, sale_id);
    if (!q.step()) return std::nullopt;
    return Transfer{q.text(0), q.text(1), q.text(2), q.text(3)};
}

// The import's own names (google_sales asks this module, so it cannot be included).
constexpr const char* kCopySource = "google-snapshot";
constexpr const char* kCopyPrefix = "google-sale:";

bool google_copy(const Json& sale) {
    const std::string source = text_of(sale, "source");
    return source == kCopySource || source == "google-csv";
}

// A missing setting means off.
bool automatic(Store& store) { return store.config().value("autoGoogleSales", Json(false)) == true; }

// A read-only Google copy; any truthy flag counts.
bool read_only(const Json& sale) {
    if (!sale.contains("readOnly")) return false;
    const Json& v = sale["readOnly"];
    if (v.is_boolean()) return v.get<bool>();
    // Zero and null do not count as set, but a non-empty text does, even the text "false".
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Letters, digits, "_" and "-", between min and max characters.
bool operation_id(const Json& v, std::size_t min, std::size_t max) {
    if (!v.is_string()) return false;
    return text::is_identifier(v.get_ref<const std::string&>(), min, max);
}

bool filled(const Json& v) { return v.is_string() && !text::strip(v.get<std::string>()).empty(); }

// The stored result of a completed RPC mutation with this identifier.
std::optional<Json> rpc_result(Store& store, const std::string& id) {
    const auto stored = rpc_operations::find(store, id);
    if (!stored) return std::nullopt;
    // The optional tells whether the operation completed, not whether its result can be read. A
    // stored result that does not parse comes back as a JSON null, and the callers still answer
    // "complete".
    return json::parse_or_null(stored->result);
}

Json answer(const std::string& sale_id, const char* state) {
    Json out = Json::object();
    out["ok"] = true;
    out["saleId"] = sale_id;
    out["state"] = state;
    return out;
}

Json complete(const std::string& sale_id, const Json& result) {
    Json out = answer(sale_id, "complete");
    out["result"] = result;
    return out;
}

// Stores a withdrawal; true when it is new. The same text again is accepted as a repeat.
bool store_retired(Store& store, const std::string& id, const Json& data, const char* conflict) {
    // Sorted text makes the comparison independent of member order, so a repeat with its members
    // in another order is still the same withdrawal. The callers hold a write transaction, which
    // keeps the lookup and the insert together.
    const std::string payload = json::sorted(data);
    auto q = store.db.prepare("SELECT payload FROM retired_monthly WHERE id = ?");
    q.bind(1, id);
    if (q.step()) {
        if (q.text(0) != payload) throw RuleError(conflict);
        return false;
    }
    store.db.run("INSERT INTO retired_monthly(id, payload) VALUES (?, ?)", id, payload);
    return true;
}

// Builds the job, checks its size and inserts the pending row with its audit event.
void enqueue(Store& store, const Json& sale, const Json& history, const std::string& signature,
             const std::string& op) {
    // Runs inside the caller's transaction, so that the row, its timing and its audit event are
    // stored together or not at all.
    const Json config = store.config();
    Json job = Json::object();
    job["action"] = "importReserve";
    // A fresh identifier enters the job, so building a job twice for one sale gives two different
    // operation ids. Delivery must therefore use the stored payload again and never rebuild it.
    job["batchId"] = uid();
    job["device"] = config.value("device", Json(""));
    job["events"] = history;
    job["operator"] = op;
    job["reviewedSignature"] = signature;
    job["sale"] = sale;
    job["tillName"] = config.contains("tillName") && config["tillName"].is_string() ? config["tillName"]
                                                                                  : Json("");
    const std::string payload = json::sorted(job);
    // The test stands before the insert, so a job too large to send never becomes a pending row
    // that would be tried again in each pass.
    if (text::length(payload) > kMaxJobLength)
        throw RuleError("Историята е твърде голяма за безопасен обмен. Нужно е отделно сверяване.");
    // The operation id is the digest of the exact stored text. Changing the payload of a stored
    // row would break this tie between id and content.
    const std::string id = "mac_" + crypto::sha256_hex(payload);
    const std::string sale_id = text_of(sale, "id");
    // sale_id is unique in the table, so a second row for the same sale fails here. The callers
    // look for an existing transfer first.
    store.db.run(
        "INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
        "VALUES (?, ?, ?, 'pending', '', '')",
        id, sale_id, payload);
    // Recorded with the row, so the start time is the moment of queueing and not that of the first
    // delivery.
    operation_timing::record(store, id, kWaiting);
    Json after = Json::object();
    after["operationId"] = id;
    after["operator"] = op;
    store.log("reserve-transfer-approved", sale_id, nullptr, after, op);
}

}  // namespace

void ensure_tables(Store& store) {
    // This test spares a write transaction when nothing is missing. The index is part of it, so a
    // ledger that has both tables but no index still gets one.
    if (store.has_table("reserve_transfers") && store.has_table("retired_monthly") &&
        store.has_index("reserve_transfers_state"))
        return;
    store.atomic_write([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS reserve_transfers (id TEXT PRIMARY KEY, sale_id TEXT UNIQUE NOT "
            "NULL, payload TEXT NOT NULL, state TEXT NOT NULL, error TEXT NOT NULL, receipt TEXT NOT NULL)");
        store.db.exec("CREATE TABLE IF NOT EXISTS retired_monthly (id TEXT PRIMARY KEY, payload TEXT NOT NULL)");
        // The open transfers are read among the years of synced ones.
        store.db.exec("CREATE INDEX IF NOT EXISTS reserve_transfers_state ON reserve_transfers(state)");
    });
}

void queue_new(Store& store, const Json& sale) {
    if (!automatic(store)) return;
    // The sale and its transfer must be committed together; otherwise a stop between the two would
    // leave a new sale that was never queued. The setting is read first, so with automatic
    // transfer off the call does nothing, even outside a transaction.
    if (!store.db.in_transaction())
        throw std::logic_error("queue_new must run inside the transaction that creates the sale");
    if (!sale.is_object() || read_only(sale)) return;
    // Sales recorded under another source than this till's device are not queued automatically.
    if (text_of(sale, "source") != text_of(store.config(), "device")) return;
    const std::string sale_id = text_of(sale, "id");
    if (sale_id.empty()) return;
    ensure_tables(store);
    // An existing transfer in whatever state ends the call, because enqueue cannot insert a second
    // row for the sale.
    if (transfer_state(store, sale_id)) return;
    const Json history = sale_history(store, sale_id);
    // The signature is taken from the same sale and history that go into the job. A RuleError from
    // enqueue, for a history that is too large, passes through to the caller's transaction.
    enqueue(store, sale, history, sale_signature(sale, history),
            text::strip(text_of(sale, "employee")));
}

// Saves a sale and, when it is a new one, queues it in the same transaction. An error while
// queueing leaves through atomic_write together with the save.
Json save_and_queue(Store& store, const Json& data) {
    if (!data.is_object()) throw InputError("Невалидни данни за продажба.");
    return store.atomic_write([&] {
        auto named = [&](const char* key) -> std::string {
            return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : std::string();
        };
        // A null or empty id counts as no id, so such data is treated as a new sale.
        const bool has_id = data.contains("id") && !data["id"].is_null() &&
                            !(data["id"].is_string() && data["id"].get<std::string>().empty());
        const std::string new_id = named("newId");
        // This must be decided before save_sale, because afterwards newId is found in either case.
        // A repeated request whose newId is already stored is not a creation and is not queued
        // again.
        const bool creating = !has_id && (new_id.empty() || sales::find(store, new_id).is_null());
        Json sale = sales::save_sale(store, data);
        if (creating) queue_new(store, sale);
        return sale;
    });
}

namespace {

// The candidate row of one sale, or nullopt when the sale is no candidate.
// exclusions: sale id -> stored exclusion (transfer_exclusions::rows).
std::optional<Json> candidate(Store& store, const Json& sale, const Transfer* transfer, const std::string& device,
                              const Json& exclusions) {
    // A read-only sale is normally no candidate, but one with a transfer stays visible, since
    // binding makes the original read-only while its transfer may still be open.
    if (!sale.is_object() || google_copy(sale) || (read_only(sale) && !transfer)) return std::nullopt;
    const std::string sale_id = text_of(sale, "id");
    Json history = sale_history(store, sale_id);
    // The signature covers the sale and its history, so approve can tell whether either of them
    // changed after the list was shown.
    const std::string signature = sale_signature(sale, history);
    const auto entry = exclusions.find(sale_id);
    // A transfer takes precedence over an exclusion. The exclusion also has to match the sale as
    // it is now, and one that no longer matches leaves the sale "unreviewed".
    const bool excluded = !transfer && entry != exclusions.end() &&
                          transfer_exclusions::matches(store, sale, *entry, signature);
    // Only this till's own cancelled sale can be excluded, and only while it has neither a
    // transfer nor a stored exclusion. An outdated exclusion therefore also makes this false.
    const bool can_exclude = !transfer && !excluded && entry == exclusions.end() &&
                             text_of(sale, "status") == "cancelled" && !read_only(sale) &&
                             !json::flag(sale, "transferred") && text_of(sale, "source") == device;
    Json row = Json::object();
    row["saleId"] = sale_id;
    row["sale"] = sale;
    row["signature"] = signature;
    row["events"] = std::move(history);
    row["canExclude"] = can_exclude;
    row["state"] = transfer ? transfer->state : excluded ? "excluded" : "unreviewed";
    row["error"] = transfer ? transfer->error : "";
    return row;
}

std::string device_of(Store& store) { return text_of(store.config(), "device"); }

// "1а", " а " and "А" all name grade 1, letter А.
std::string shared_class(std::string_view class_name) {
    std::string compact;
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < class_name.size()) {
        const std::size_t from = pos;
        if (!text::next_code_point(class_name, pos, c)) return std::string(class_name);  // never a class
        if (!text::is_space(c)) compact.append(class_name.substr(from, pos - from));
    }
    compact = text::upper(compact);
    // A text that does not start with a digit gets grade 1 in front: "б" becomes "1Б", while "2 б"
    // has become "2Б" above.
    if (compact.empty() || compact[0] < '0' || compact[0] > '9') compact.insert(0, "1");
    return compact;
}

std::string reviewed_class(const Json& sale) {
    const Json& grade = json::member(sale, "grade");
    // The grade may be stored as a number or as text, so 3 and "3" with the letter "Б" both give
    // "3Б". Any other kind counts as grade 1.
    std::string out = grade.is_number_integer() ? std::to_string(grade.get<std::int64_t>())
                      : grade.is_string()       ? grade.get<std::string>()
                                                : std::string("1");
    return out + text_of(sale, "letter");
}

bool same_members(const Json& a, const Json& b, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (!sales::same_fields(json::member(a, key), json::member(b, key))) return false;
    return true;
}

// The instant to the millisecond, for a text with an offset (or a final Z).
std::optional<std::chrono::milliseconds> instant_ms(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto iso = clock::parse_iso(value.get_ref<const std::string&>());
    // A time without an offset names no definite instant and gives nullopt. 10:00+02:00 and 08:00Z
    // on the same day give the same value, and digits below the millisecond are dropped.
    if (!iso || !iso->offset) return std::nullopt;
    return std::chrono::floor<std::chrono::milliseconds>(iso->instant().time_since_epoch());
}

void drop_google_copy(Store& store, const std::string& remote_id) {
    // A snapshot may have been imported as a separate copy before the sale was bound. Its row has
    // the prefixed id, so the local original is not touched.
    store.db.run("DELETE FROM sales WHERE id = ?", std::string(kCopyPrefix) + remote_id);
}

// A later snapshot of a sale bound earlier: the local record follows the shared one.
void follow_bound(Store& store, const Json& row, const Json& local, std::int64_t revision) {
    // Once a sale is bound, an update is accepted only with a confirmed shared revision.
    if (!row.contains("googleRevision") || !json::truthy(row["googleRevision"]))
        throw RuleError("Липсва потвърдена Google версия на прехвърлената покупка.");
    const auto shared = instant_ms(row.value("created", Json())), own = instant_ms(local.value("created", Json()));
    // The creation instant serves as the identity of the purchase. It is compared as an instant,
    // because the two sides may write the same moment with different offsets or precision.
    if (!shared || !own || *shared != *own) throw RuleError("Самоличността на прехвърлената покупка се различава.");
    const Json pupil = pupils::resolve(store, row.value("name", Json()), row.value("className", Json()), true);
    // Starts from the local record, so members that the shared row does not name are kept.
    Json record = local;
    // The shared row supplies the content, while id and source stay local. Pupil, class and
    // revision are left out here because they are set below from the resolved pupil and the local
    // counter.
    for (const auto& [key, value] : row.items())
        if (key != "id" && key != "source" && key != "student" && key != "grade" && key != "letter" &&
            key != "revision")
            record[key] = value;
    record["student"] = pupil["id"];
    record["grade"] = pupil["grade"];
    record["letter"] = pupil["letter"];
    record["remoteId"] = row["id"];
    record["readOnly"] = true;
    record["transferred"] = true;
    record["missing"] = false;
    // The current revision is put in before the comparison, so that the counter itself does not
    // count as a change.
    record["revision"] = revision;
    // A real difference raises the revision by one: at revision 4 a changed price stores 5, and an
    // identical snapshot stores 4 again.
    if (!sales::same_fields(record, local)) record["revision"] = ++revision;
    sales::update_row(store, record, {.student = true, .revision = true});
}

// The first binding, or a snapshot while the transfer still waits: the shared row must
// be exactly the reviewed purchase, and the local one unchanged since the review.
void bind_reviewed(Store& store, const Json& row, Json local, const Json& reviewed) {
    // Monthly parts, whose shared rows may have moved on, are not sold yet.
    if (!same_members(row, reviewed, {"week", "days", "prices", "total", "status", "name"}))
        throw RuleError("Прехвърлената продажба се различава от прегледаната.");
    const std::string class_name = text_of(row, "className");
    // A shared row without a class passes this test. Otherwise both sides are brought to grade and
    // letter, so "а" matches a reviewed grade 1 with the letter "А".
    if (!text::strip(class_name).empty() && shared_class(class_name) != reviewed_class(reviewed))
        throw RuleError("Класът на прехвърлената продажба се различава от прегледания.");
    // The revision is compared as well as the content, so a local edit that was later undone is
    // still noticed when it raised the revision.
    if (!same_members(local, reviewed, {"revision", "week", "days", "prices", "total", "status", "student"}))
        throw RuleError("Местният оригинал е променен след одобрението. Нужно е сверяване.");
    // The revision stays as reviewed. While the transfer is still pending, the next snapshot comes
    // through here again, and a raised revision would then fail the test above.
    local["remoteId"] = row["id"];
    local["readOnly"] = true;
    local["transferred"] = true;
    local["missing"] = false;
    if (row.contains("googleRevision")) local["googleRevision"] = row["googleRevision"];
    sales::update_row(store, local);
}

}  // namespace

// Two ranges of the state index: the few unsynced transfers without the synced years.
constexpr const char* kUnsynced = "(state < 'synced' OR state > 'synced')";

// Builds the review list with a signature for each sale. With open_only it leaves out sales whose
// transfer is synced; otherwise these are listed with their state.
Json candidates(Store& store, bool open_only) {
    const bool transfers = store.has_table("reserve_transfers");
    // Holds the transfers by sale id, without their payloads, which the list does not need. With
    // open_only synced transfers are missing from this map, so the queries below must leave their
    // sales out too, or they would appear as "unreviewed".
    std::map<std::string, Transfer> known;
    if (transfers) {
        auto q = store.db.prepare(open_only ? "SELECT sale_id, id, state, error FROM reserve_transfers WHERE " + std::string(kUnsynced)
                                            : "SELECT sale_id, id, state, error FROM reserve_transfers");
        while (q.step()) known.emplace(q.text(0), Transfer{q.text(1), q.text(2), q.text(3), {}});
    }
    const std::string device = device_of(store);
    const Json exclusions = transfer_exclusions::rows(store);
    std::vector<Json> rows;
    const auto add = [&](const Json& sale) {
        const auto it = known.find(text_of(sale, "id"));
        if (auto row = candidate(store, sale, it == known.end() ? nullptr : &it->second, device, exclusions))
            rows.push_back(std::move(*row));
    };
    if (open_only) {
        // A sale that is no longer untransferred was bound by the import, so only its
        // transfer can still be open; the rest of such sales are the synced rows.
        auto q = store.db.prepare(
            transfers ? "SELECT s.body FROM sales s LEFT JOIN reserve_transfers t ON t.sale_id = s.id "
                        "WHERE s.untransferred = 1 AND (t.state IS NULL OR t.state <> 'synced')"
                      : "SELECT body FROM sales WHERE untransferred = 1");
        while (q.step()) add(json::parse_or_null(q.text(0)));
        // The first query takes sales with untransferred = 1 and this one those with 0, so no sale
        // is added twice.
        if (transfers) {
            // Transfers first: the state index finds the few open ones among the years.
            auto bound = store.db.prepare(
                "SELECT s.body FROM reserve_transfers t CROSS JOIN sales s ON s.id = t.sale_id "
                "WHERE (t.state < 'synced' OR t.state > 'synced') AND s.untransferred = 0");
            while (bound.step()) add(json::parse_or_null(bound.text(0)));
        }
    } else {
        // Copies of the shared ledger are most of a year's rows: the text test skips them unparsed.
        auto q = store.db.prepare(
            "SELECT body FROM sales WHERE NOT (body LIKE '%\"source\": \"google-%' "
            "AND coalesce(json_extract(body, '$.source') IN ('google-snapshot', 'google-csv'), 0))");
        while (q.step()) add(json::parse_or_null(q.text(0)));
    }
    // Oldest first, comparing created as text. The sale id settles equal times, so the order does
    // not depend on which query found a sale.
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const std::string ca = text_of(a["sale"], "created"), cb = text_of(b["sale"], "created");
        return ca != cb ? ca < cb : text_of(a, "saleId") < text_of(b, "saleId");
    });
    Json out = Json::array();
    for (Json& row : rows) out.push_back(std::move(row));
    return out;
}

Json approve(Store& store, const Json& items, const std::string& op) {
    const std::string who = text::strip(op);
    if (who.empty() || !items.is_array() || items.empty() || items.size() > kBatch)
        throw RuleError("Прегледай до 20 продажби и задай служител.");
    // One transaction covers the whole list, so a refusal at the last item leaves none of the
    // earlier ones queued.
    return store.atomic_write([&] {
        ensure_tables(store);
        const std::string device = device_of(store);
        const Json exclusions = transfer_exclusions::rows(store);
        struct Reviewed {
            Json sale, history;
            std::string signature;
        };
        std::vector<Reviewed> fresh;
        std::set<std::string> seen;
        for (const Json& item : items) {
            const std::string sale_id = item.is_object() ? text_of(item, "saleId") : "";
            // An item without a usable sale id yields a null sale. candidate returns nullopt for
            // it, and the item is refused as changed.
            const Json sale = sale_id.empty() ? Json() : sales::find(store, sale_id);
            const auto transfer = transfer_of(store, sale_id);
            const auto row = candidate(store, sale, transfer ? &*transfer : nullptr, device, exclusions);
            if (!row) throw RuleError(kChanged);
            if ((*row)["state"] == "excluded") throw RuleError(kExcluded);
            const std::string signature = text_of(item, "signature");
            // The signature has to be the current one or, for a sale already queued, the one it
            // was approved with. The second case lets an approval be repeated after a lost reply,
            // even when binding has since changed the local record and with it the current
            // signature.
            const bool reviewed =
                signature == (*row)["signature"] ||
                (transfer && signature == text_of(json::parse_or_null(transfer->payload), "reviewedSignature"));
            // A sale named twice in one list is refused, because it would otherwise be collected
            // twice and fail at the second insert.
            if (!reviewed || !seen.insert(sale_id).second) throw RuleError(kChanged);
            // Sales that already have a transfer pass without a new row.
            if ((*row)["state"] == "unreviewed") fresh.push_back({sale, (*row)["events"], signature});
        }
        // Nothing is queued until the whole list has passed its tests.
        for (const Reviewed& r : fresh) enqueue(store, r.sale, r.history, r.signature, who);
        Json out = Json::object();
        out["ok"] = true;
        // Counts the items accepted, not the rows inserted: three items of which one was queued
        // earlier give 3, with two new rows.
        out["queued"] = items.size();
        return out;
    });
}

Json approve_all(Store& store, const Json& items, const std::string& op) {
    // Checked for the whole list here, so that a missing operator is refused before the first
    // batch.
    if (text::strip(op).empty() || !items.is_array() || items.empty() || items.size() > kMaxApproveAll)
        throw RuleError("Избери покупки и задай служител.");
    std::set<std::string> ids;
    for (const Json& item : items)
        if (!item.is_object() || !ids.insert(json::storage(item.value("saleId", Json()))).second)
            throw RuleError("Невалиден списък с покупки.");
    Json out = Json::object();
    std::size_t queued = 0;
    for (std::size_t from = 0; from < items.size(); from += kBatch) {
        Json batch = Json::array();
        for (std::size_t i = from; i < std::min(items.size(), from + kBatch); ++i) batch.push_back(items[i]);
        // Each batch is an approve call of its own. With 45 items the batches hold 20, 20 and 5,
        // and a refusal in the third answers ok false, queued 40, total 45. The same list can be
        // sent again, because sales already queued pass by their approved signature. Errors other
        // than a RuleError are not turned into an answer.
        try {
            approve(store, batch, op);
        } catch (const RuleError& e) {
            out["ok"] = false;
            out["queued"] = queued;
            out["total"] = items.size();
            out["error"] = e.what();
            return out;
        }
        queued += batch.size();
    }
    out["ok"] = true;
    out["queued"] = queued;
    out["total"] = items.size();
    return out;
}

// Describes the table to the shared delivery loop and runs one pass over it. submit is captured by
// reference, which is enough because the queue does not outlive this call.
outbound_queue::Outcome drain(Store& store, const Submit& submit) {
    outbound_queue::Queue queue;
    queue.table = "reserve_transfers";
    queue.columns = {"id", "payload"};
    queue.state_column = "state";
    // Rows in conflict, synced or retired are not due and are not sent again.
    queue.states = {"pending"};
    queue.before_send = [](Store& s, const outbound_queue::Row& row) {
        operation_timing::record(s, row.text("id"), kWaiting, /*attempt=*/true);
    };
    // Sends the stored id together with the stored payload, so each attempt presents the same
    // operation and a repeat can be recognised by its id.
    queue.send = [&submit](Store& s, const outbound_queue::Row& row) {
        Json args = Json::object();
        args["operationId"] = row.text("id");
        args["job"] = row.parsed("payload");
        return submit(s, args);
    };
    queue.receipt = [](const outbound_queue::Row& row, const Json& reply) {
        const std::string state = text_of(reply, "state");
        // The reply must name this row's operation and one of the three known states. A RuleError
        // here counts as a failed attempt, so the row stays pending.
        if (text_of(reply, "operationId") != row.text("id") ||
            (state != "pending" && state != "applied" && state != "conflict"))
            throw RuleError("Невалидна разписка за прехвърляне.");
        const Json& error = json::member(reply, "error");
        // "applied" is stored as "synced", the state that bind_import and the blockers look for.
        // "pending" leaves the row due for the next pass, and "conflict" ends its delivery. The
        // error column may not be null, so a null error becomes an empty text and one that is not
        // text is stored as JSON.
        return outbound_queue::Changes{
            {"state", state == "applied" ? "synced" : state},
            {"error", error.is_null() ? "" : error.is_string() ? error.get<std::string>() : json::storage(error)},
            {"receipt", reply}};
    };
    // Only the message is written. The state stays pending, so the row is sent again in a later
    // pass, and sync_status can show the message meanwhile.
    queue.failure = [](const outbound_queue::Row&, const std::string& message) {
        return outbound_queue::Changes{{"error", message}};
    };
    return outbound_queue::drain(store, queue);
}

// Returns false when the sale has no transfer that can be bound, which leaves the row to the
// caller. True means that the local original now stands for the shared sale.
bool bind_import(Store& store, const Json& sale) {
    const std::string sale_id = text_of(sale, "id");
    const auto transfer = transfer_of(store, sale_id);
    // A pending transfer can be bound too, since the snapshot may show the sale before a receipt
    // was stored, for instance after a lost reply.
    if (!transfer || (transfer->state != "pending" && transfer->state != "synced")) return false;
    auto q = store.db.prepare("SELECT body, revision FROM sales WHERE id = ?");
    q.bind(1, sale_id);
    if (!q.step()) throw RuleError("Липсва оригиналът на прехвърлена продажба.");
    const Json local = json::parse(q.text(0));
    const std::int64_t revision = q.integer(1);
    // Both conditions are needed to follow the shared row freely. A synced transfer not yet bound,
    // or a bound one still pending, has to match the reviewed purchase first.
    if (json::flag(local, "transferred") && transfer->state == "synced")
        follow_bound(store, sale, local, revision);
    else
        bind_reviewed(store, sale, local, json::parse(transfer->payload)["sale"]);
    // Comes after the binding, which throws on a mismatch, so the copy is dropped only once the
    // original has taken its place.
    drop_google_copy(store, sale_id);
    return true;
}

Json transfers(Store& store) {
    if (!store.has_table("reserve_transfers")) return Json::array();
    auto q = store.db.prepare(
        "SELECT id, sale_id, payload, state, error, receipt FROM reserve_transfers ORDER BY rowid");
    return text_rows(q);
}

// Holds while a sale that is not a copy of the shared ledger lacks a transfer that is synced or
// retired.
store_checks::Check unconfirmed_sales_blocker() {
    return {"местни покупки без потвърдено прехвърляне", [](Store& store) {
                const bool transfers = store.has_table("reserve_transfers");
                auto q = store.db.prepare("SELECT id, body FROM sales");
                while (q.step()) {
                    // A body that is not text or does not parse becomes null. It then has no
                    // source and is treated as a local sale, so an unreadable record blocks unless
                    // its transfer is settled.
                    const Json sale = q.type(1) == SQLITE_TEXT ? json::parse_or_null(q.text(1)) : Json(nullptr);
                    const Json source = sale.is_object() ? sale.value("source", Json()) : Json();
                    if (source == "google-csv" || source == "google-snapshot") continue;
                    // Without the table no transfer can exist, so the first local sale already
                    // decides the answer.
                    if (!transfers) return true;
                    const auto state = transfer_state(store, q.text(0));
                    if (!state || (*state != "synced" && *state != "retired")) return true;
                }
                return false;
            }};
}

// Conflicts block here although they are no longer sent, because they still need a decision.
// Synced and retired transfers do not block.
store_checks::Check open_transfers_blocker() {
    return {"прехвърляния", [](Store& store) {
                return store_checks::row_in_state(store, "reserve_transfers", {"pending", "applied", "conflict"});
            }};
}

// Unlike the blocker above, this looks for pending rows alone, since a conflict leaves nothing to
// deliver.
store_checks::Check pending_transfers() { return {"прехвърляния", any_pending}; }

void retire_transfer(Store& store, const std::string& sale_id, const Json& receipt) {
    // The new state takes the row out of delivery and satisfies unconfirmed_sales_blocker. The row
    // itself stays, with its id and payload, so queue_new will not queue the sale again. A sale
    // without a transfer changes nothing.
    store.db.run("UPDATE reserve_transfers SET state = 'retired', error = '', receipt = ? WHERE sale_id = ?",
                 json::storage(receipt), sale_id);
}


// A sale without a transfer is absent from the result, which callers must tell apart from a state.
std::map<std::string, std::string> transfer_states(Store& store, const std::set<std::string>& sale_ids) {
    std::map<std::string, std::string> out;
    if (sale_ids.empty() || !store.has_table("reserve_transfers")) return out;
    auto q = store.db.prepare("SELECT state FROM reserve_transfers WHERE sale_id = ?");
    for (const std::string& id : sale_ids) {
        // One prepared statement serves all ids. SQLite does not accept a new binding on a
        // statement that has been stepped until it is reset.
        q.reset();
        q.bind(1, id);
        if (q.step()) out[id] = q.text(0);
    }
    return out;
}

Json sync_status(Store& store, bool connection_enabled, bool syncing) {
    // Counted by SQLite: the status is polled all day and the payloads stay unread.
    std::int64_t pending = 0, synced = 0, conflict = 0;
    std::string error;
    if (store.has_table("reserve_transfers")) {
        // A state without rows yields no group, and its counter keeps the 0 it started with.
        // Retired transfers are not reported.
        auto q = store.db.prepare("SELECT state, count(*) FROM reserve_transfers GROUP BY state");
        while (q.step()) {
            const std::string state = q.text(0);
            if (state == "pending") pending = q.integer(1);
            if (state == "synced") synced = q.integer(1);
            if (state == "conflict") conflict = q.integer(1);
        }
        // Shows the message of the oldest pending row that has one. The error of a conflict is not
        // shown here, only its count.
        auto first = store.db.prepare("SELECT error FROM reserve_transfers WHERE state = 'pending' AND error <> '' ORDER BY rowid LIMIT 1");
        if (first.step()) error = first.text(0);
    }
    Json out = Json::object();
    out["automatic"] = automatic(store);
    out["connectionEnabled"] = connection_enabled;
    out["pending"] = pending;
    out["synced"] = synced;
    out["conflict"] = conflict;
    out["error"] = error;
    out["syncing"] = syncing;
    return out;
}

bool any_pending(Store& store) {
    if (!store.has_table("reserve_transfers")) return false;
    auto q = store.db.prepare("SELECT 1 FROM reserve_transfers WHERE state = 'pending' LIMIT 1");
    return q.step();
}


// Withdraws a new purchase that was not recorded. The answer tells what was found: "complete" with
// the stored result, "accepted" when a sale already carries the identifier, or "retired" when the
// withdrawal is stored.
Json retire_monthly(Store& store, const Json& data) {
    // Data with operation or targetSaleId describes a change of an existing sale, which
    // retire_local_change handles.
    if (!data.is_object() || data.contains("operation") || data.contains("targetSaleId"))
        throw RuleError("Отказът е само за нова незаписана покупка.");
    if (!operation_id(data.value("saleId", Json()), 10, 80) || !filled(data.value("operatorName", Json())))
        throw RuleError("Невалидна покупка за поправка");
    const std::string sale_id = data["saleId"].get<std::string>();
    return store.atomic_write([&] {
        // The result of a completed operation is looked up first, then the sales, and only then is
        // the withdrawal stored. Reversing this would mark a purchase as withdrawn that had
        // already been made. The shared transaction keeps the answer valid until the withdrawal is
        // written.
        if (auto result = rpc_result(store, sale_id)) return complete(sale_id, *result);
        // The identifier may be that of a sale itself or the monthlyId that a sale carries, and
        // either one shows that the purchase was recorded.
        for (const Json& sale : store.sales())
            if (text_of(sale, "id") == sale_id || text_of(sale, "monthlyId") == sale_id)
                return answer(sale_id, "accepted");
        ensure_tables(store);
        // The same data again is answered "retired" once more, while other data under the same
        // identifier is refused.
        store_retired(store, sale_id, data, "Повторен номер с различни данни");
        return answer(sale_id, "retired");
    });
}

// The counterpart of the withdrawals: it has to run before a purchase is recorded under the
// identifier. Data without a saleId passes, and so does every identifier while the table does not
// exist.
void assert_monthly_live(Store& store, const Json& data) {
    const std::string sale_id = text_of(data, "saleId");
    if (sale_id.empty() || !store.has_table("retired_monthly")) return;
    auto q = store.db.prepare("SELECT 1 FROM retired_monthly WHERE id = ?");
    q.bind(1, sale_id);
    if (q.step())
        throw RuleError("[MONTHLY_ACTION_REQUIRED] Тази заявка е оттеглена за поправка. Използвай новия запис.");
}

Json retire_local_change(Store& store, const Json& data) {
    // The object test must come first, because value() throws on other kinds of JSON.
    const bool valid = data.is_object() &&
                       (data.value("operation", Json()) == "update" || data.value("operation", Json()) == "cancel") &&
                       !text_of(data, "targetSaleId").empty() && filled(data.value("operatorName", Json())) &&
                       operation_id(data.value("saleId", Json()), 10, 120);
    if (!valid) throw RuleError("Невалиден опит за промяна.");
    const std::string sale_id = data["saleId"].get<std::string>();
    return store.atomic_write([&] {
        // A change that already completed is answered with its result and is not withdrawn.
        if (auto result = rpc_result(store, sale_id)) return complete(sale_id, *result);
        ensure_tables(store);
        // A repeated withdrawal (a lost reply) is answered again without a second audit record.
        if (store_retired(store, sale_id, data, "Повторен номер с различни данни.")) {
            Json after = Json::object();
            after["operationId"] = sale_id;
            store.log("local-change-attempt-retired", text_of(data, "targetSaleId"), nullptr, after,
                      text::strip(text_of(data, "operatorName")));
        }
        return answer(sale_id, "retired");
    });
}

}  // namespace mealtix::reserve
