#include "google/snapshot_proof.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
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
Json compared_fields(const Json& sale) {
    return Json::array({member(sale, "googleRevision"), member(sale, "week"), member(sale, "days"),
                        member(sale, "total"), member(sale, "status")});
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

void verify_local(Store& store, const Json& sales) {
    std::unordered_map<std::string, std::string> local;
    {
        auto query = store.db.prepare(kLocalCopies);
        while (query.step()) {
            if (missing(query.text(1), query.text(2))) continue;
            if (!local.emplace(query.text(0), query.text(3)).second) refuse("Повторена местна Google покупка.");
        }
    }
    constexpr const char* kNotStored = "Получените Google покупки не са записани изцяло местно.";
    if (!sales.is_array()) refuse(kNotStored);
    for (const auto& row : sales) {
        const Json& id = member(row, "id");
        const auto found = id.is_string() ? local.find(id.get<std::string>()) : local.end();
        if (found == local.end()) refuse(kNotStored);
        const Json expected = compared_fields(row);
        if (json::compact(expected) == found->second) continue;
        const Json stored = json::parse_or_null(found->second);
        if (!received::same(expected, stored)) refuse(kNotStored);
    }
}

}  // namespace mealtix::snapshot_proof
