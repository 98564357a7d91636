#include "google/snapshot_proof.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/received_values.hpp"
#include "ledger/store.hpp"

namespace mealtix::snapshot_proof {

namespace {

using json::member;

[[noreturn]] void refuse(const char* message) { throw RuleError(message); }

void append_part(std::string& out, const std::string& part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
}

// The members of a sale that the ledger must hold as received, in one array (absent
// members as null), so that a stored copy is compared by one text in the usual case.
const char* const kCompared[] = {"googleRevision", "week", "days", "total", "status"};

Json compared_fields(const Json& sale) {
    Json out = Json::array();
    for (const char* key : kCompared) out.push_back(member(sale, key));
    return out;
}

// The compact text of compared_fields without copying the days.
std::string compared_text(const Json& sale) {
    std::string out = "[";
    for (const char* key : kCompared) {
        if (out.size() > 1) out += ',';
        out += json::compact(member(sale, key));
    }
    out += ']';
    return out;
}

// Loose truth of a body's `missing` read by SQLite: its JSON type and value.
bool missing(const std::string& type, const std::string& value) {
    if (type == "true") return true;
    if (type == "integer" || type == "real") return std::stod(value) != 0.0;
    if (type == "text") return !value.empty();
    if (type == "array") return value != "[]";
    if (type == "object") return value != "{}";
    return false;
}

// One pass over the sales: the ledger's Google copies and transferred sales with the
// members compared, each parsed only when its text differs from the received one.
constexpr const char* kLocalCopies =
    "SELECT CASE WHEN json_type(body, '$.remoteId') = 'text' AND json_extract(body, '$.remoteId') <> '' "
    "THEN json_extract(body, '$.remoteId') ELSE id END, "
    "json_type(body, '$.missing'), json_extract(body, '$.missing'), "
    "json_extract(body, '$.googleRevision', '$.week', '$.days', '$.total', '$.status') "
    "FROM sales WHERE CASE WHEN json_valid(body) THEN "
    "json_extract(body, '$.source') = 'google-snapshot' OR json_type(body, '$.transferred') = 'true' "
    "ELSE 0 END";

}  // namespace

std::string digest(const Json& rows) {
    if (!rows.is_array()) refuse("Липсва Google версия на покупка.");
    struct Row {
        std::string order;
        const std::string* id;
        std::string revision;
    };
    std::vector<Row> keyed;
    keyed.reserve(rows.size());
    for (const auto& row : rows) {
        const Json& id = member(row, "id");
        const Json& revision = row.is_object() && row.contains("googleRevision") ? row["googleRevision"] : Json("");
        if (!id.is_string() || !revision.is_string()) refuse("Липсва Google версия на покупка.");
        keyed.push_back({text::utf16be(id.get_ref<const std::string&>()), &id.get_ref<const std::string&>(),
                         revision.get<std::string>()});
    }
    // Peers order by UTF-16 code units, which differs from UTF-8 order above U+FFFF.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
    std::string bytes;
    for (const auto& row : keyed) {
        append_part(bytes, *row.id);
        append_part(bytes, row.revision);
    }
    return crypto::sha256_hex(bytes);
}

Json verify(const Json& config, const Json& result, const Json& sales) {
    const Json& manifest = member(result, "salesManifest");
    const std::size_t received = sales.is_array() ? sales.size() : 0;
    if (manifest.is_null())
        return {{"state", "unverified"}, {"message", "Копие получено · пълнотата не е потвърдена"}, {"received", received}};
    if (!manifest.is_object() || !received::is_one(member(manifest, "version")) ||
        member(manifest, "scope") != "entire-exported-journal")
        refuse("Непознат обхват на Google проверката.");
    const Json& source = member(result, "salesSpreadsheetId");
    const Json& configured = member(config, "sales");
    if (!received::non_empty_text(source) || member(manifest, "sourceId") != source ||
        (received::non_empty_text(configured) && configured != source))
        refuse("Google копието е от друг комплект.");

    constexpr const char* kIncomplete = "Непълно или променено Google копие. Последните проверени данни са запазени.";
    if (!sales.is_array() || received::integer(member(manifest, "count")) != static_cast<std::int64_t>(received))
        refuse(kIncomplete);
    for (const auto& row : sales)
        if (!received::non_empty_text(member(row, "googleRevision"))) refuse(kIncomplete);
    if (member(manifest, "digest") != digest(sales)) refuse(kIncomplete);

    // The parts of one monthly purchase are one logical purchase.
    std::set<std::pair<bool, std::string>> purchases;
    for (const auto& row : sales) {
        const std::string monthly = json::text_of(row, "monthlyId");
        purchases.emplace(!monthly.empty(), monthly.empty() ? json::text_of(row, "id") : monthly);
    }
    if (received::integer(member(manifest, "logicalCount")) != static_cast<std::int64_t>(purchases.size()))
        refuse("Месечните части не съответстват на Google копието.");

    Json proof = manifest;
    proof["state"] = "verified";
    proof["received"] = received;
    proof["logicalReceived"] = purchases.size();
    proof["exportedAt"] = json::text_of(result, "exportedAt");
    return proof;
}

LocalProof::LocalProof(const Json& sales) {
    if (!sales.is_array()) {
        readable_ = false;
        return;
    }
    rows_ = sales.size();
    by_id_.reserve(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
        const Json& row = sales[i];
        const Json& id = member(row, "id");
        // A row without a text id, or a repeated one, can never be matched one to one.
        if (!id.is_string() || !by_id_.emplace(id.get<std::string>(), Expected{compared_text(row), &row, i}).second)
            readable_ = false;
    }
}

void verify_local(Store& store, const LocalProof& proof) {
    constexpr const char* kNotStored = "Получените Google покупки не са записани изцяло местно.";
    std::unordered_set<std::string> keys;
    keys.reserve(proof.rows_);
    std::vector<char> matched(proof.rows_, 0);
    bool differs = false;
    auto query = store.db.prepare(kLocalCopies);
    while (query.step()) {
        if (missing(query.text(1), query.text(2))) continue;
        std::string key = query.text(0);
        const auto found = proof.by_id_.find(key);
        if (!keys.insert(std::move(key)).second) refuse("Повторена местна Google покупка.");
        if (found == proof.by_id_.end() || differs) continue;
        const auto& expected = found->second;
        const std::string stored = query.text(3);
        // Another text can still be the same value (member order, number form).
        differs = stored != expected.text &&
                  !json::same_unordered(compared_fields(*expected.row), json::parse_or_null(stored));
        matched[expected.index] = 1;
    }
    // Every local copy is read first, so a repeated one is named before a missing one.
    if (differs || !proof.readable_ || std::find(matched.begin(), matched.end(), 0) != matched.end())
        refuse(kNotStored);
}

void verify_local(Store& store, const Json& sales) { verify_local(store, LocalProof(sales)); }

}  // namespace mealtix::snapshot_proof
