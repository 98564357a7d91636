/*
 * Serves the history of cancelled sales and refund requests in filtered pages, newest first.
 * read_query turns the request into a Query and refuses bad input before an entry is looked at;
 * page_of then filters with passes, sorts and cuts out the slice. tab_entries picks the entries of
 * one tab and joins requests to balances by request id. history_page chains these steps for a live
 * ledger. No position is kept between calls, so the caller continues by sending nextOffset back as
 * offset.
 */
#include "bridge/history_paging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bridge/history_dates.hpp"
#include "bridge/purchase_history.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::history_paging {

namespace {

using json::flag;
using json::member;
using json::text_of;
using json::truthy;

constexpr const char* kBadPage = "Невалидна страница";

// Removes one leading prefix: "google:g-1" becomes "g-1", while "local-1" stays as it is. Ids
// written with and without the prefix then meet under one key.
std::string without_google(std::string id) {
    if (id.starts_with("google:")) id.erase(0, 7);
    return id;
}

// A whole number (booleans are not numbers here), else nullopt.
std::optional<double> whole(const Json& v) {
    // Tested before the signed case because is_number_integer also holds for unsigned values:
    // 18446744073709551615 read as a signed number would come out negative.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 4.0 passes as 4 and 2.5 does not. Infinity equals its own floor, so it has to be
        // excluded separately.
        if (std::isfinite(d) && std::floor(d) == d) return d;
    }
    return std::nullopt;
}

struct Query {
    std::int64_t limit = 100;
    // A double, so that an offset too large for 64 bits, such as 1e30, can still be compared with
    // the total.
    double offset = 0;
    std::string name;  // case-folded
    std::string cls;   // normalised
    // Both bounds are compared as text with the entry's date, so they need the same year-first
    // form, such as 2026-12-18. Empty means no bound.
    std::string from;
    std::string to;
};

// Without white space, upper case, grade 1 written out: "а", "1 а" and "1А" are one class.
std::string class_key(const std::string& text) {
    // The same key an empty text gets, returned before the bytes reach the other text functions.
    if (!text::valid_utf8(text)) return "1";
    std::string out = text::collapse(text);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    out = text::upper(out);
    // "а" is "А" by now and becomes "1А"; "2А" starts with a digit and is left alone.
    if (out.empty() || out[0] < '0' || out[0] > '9') out.insert(0, "1");
    return out;
}

std::string filter_text(const Json& data, const char* key) {
    const Json& v = member(data, key);
    if (v.is_null()) return {};
    if (!v.is_string() || !text::valid_utf8(v.get_ref<const std::string&>()))
        throw InputError("Невалиден филтър на историята.");
    return v.get<std::string>();
}

const Json& request_data(const Json& data) {
    static const Json empty = Json::object();
    if (data.is_null()) return empty;
    if (!data.is_object()) throw InputError("Невалидна заявка за история.");
    return data;
}

Query read_query(const Json& raw) {
    const Json& data = request_data(raw);
    Query q;
    const Json& limit = member(data, "limit");
    if (!limit.is_null()) {
        const auto n = whole(limit);
        // The range is checked on the double, which keeps the cast below in range. 101 is refused,
        // not cut down to 100.
        if (!n || *n < 1 || *n > 100) throw RuleError(kBadPage);
        q.limit = static_cast<std::int64_t>(*n);
    }
    const Json& offset = member(data, "offset");
    if (!offset.is_null()) {
        const auto n = whole(offset);
        // There is no upper limit here: an offset past the end gives an empty page, not an error.
        if (!n || *n < 0) throw RuleError(kBadPage);
        q.offset = *n;
    }
    q.name = text::casefold(filter_text(data, "name"));
    const std::string cls = filter_text(data, "cls");
    // A blank class has to stay empty, meaning no filter. class_key would turn it into "1" and so
    // shut out entries of class "1А".
    if (!text::collapse(cls).empty()) q.cls = class_key(cls);
    q.from = filter_text(data, "from");
    q.to = filter_text(data, "to");
    return q;
}

// The first of two members that holds a value, as text.
std::string sort_text(const Json& entry, const char* first, const char* second) {
    // An empty string does not count as a value, so createdAt "" falls through to submittedAt.
    // With neither, the result is "", which sorts last in page_of.
    for (const char* key : {first, second}) {
        const Json& v = member(entry, key);
        if (v.is_string()) {
            if (!v.get_ref<const std::string&>().empty()) return v.get<std::string>();
        } else if (truthy(v)) {
            return json::storage(v);
        }
    }
    return {};
}

bool passes(const Json& entry, const Query& q) {
    if (!q.name.empty()) {
        const std::string student = text_of(entry, "student");
        if (!text::valid_utf8(student) || text::casefold(student).find(q.name) == std::string::npos) return false;
    }
    if (!q.cls.empty() && class_key(text_of(entry, "className")) != q.cls) return false;
    if (!q.from.empty() || !q.to.empty()) {
        const std::string date = history_dates::history_date(entry);
        if (!q.from.empty() && date < q.from) return false;
        // An empty date is smaller than a non-empty bound, so the from test drops it unaided, but
        // here it would slip through and must be named. Both bounds are inclusive.
        if (!q.to.empty() && (date.empty() || date > q.to)) return false;
    }
    return true;
}

Json page_of(const Json& entries, const Query& q) {
    // The sort keys are worked out once per entry. The pointer leads into the caller's entries,
    // which must stay alive and unchanged until the slice is copied.
    struct Keyed {
        std::string when;
        std::string id;
        const Json* entry;
    };
    std::vector<Keyed> kept;
    if (entries.is_array())
        for (const Json& entry : entries)
            if (passes(entry, q))
                kept.push_back({sort_text(entry, "createdAt", "submittedAt"), sort_text(entry, "saleId", "requestId"),
                                &entry});
    // The order is that of text, not of time, with the greater id first on a tie. Entries equal in
    // both keep their input order, so successive pages of an unchanged history neither repeat nor
    // skip one.
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        return a.when != b.when ? a.when > b.when : a.id > b.id;
    });

    const auto total = static_cast<std::int64_t>(kept.size());
    Json slice = Json::array();
    Json next = nullptr;
    // Compared as doubles before the cast, since casting 1e30 to a 64-bit integer is undefined.
    if (q.offset < static_cast<double>(total)) {
        const auto offset = static_cast<std::int64_t>(q.offset);
        const std::int64_t end = std::min(total, offset + q.limit);
        for (std::int64_t i = offset; i < end; ++i) slice.push_back(*kept[static_cast<std::size_t>(i)].entry);
        // With 6 entries and limit 4, offset 0 gives 4 as the next offset; offset 4 reaches 8 and
        // gives null. Landing exactly on the total also gives null, so no empty last page is
        // offered.
        if (offset + q.limit < total) next = offset + q.limit;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["entries"] = std::move(slice);
    out["total"] = total;
    out["nextOffset"] = std::move(next);
    return out;
}

}  // namespace

Json page(const Json& entries, const Json& data) { return page_of(entries, read_query(data)); }

Json tab_entries(const Json& history, const Json& paper_records, const std::string& wanted) {
    const std::string tab = wanted == "processed" ? "returns" : wanted;
    if (tab == "sales") {
        const Json& sales = member(history, "cancelledSales");
        return sales.is_array() ? sales : Json::array();
    }

    // Balances by request id; a later one of the same request replaces the earlier in place.
    std::vector<std::pair<std::string, Json>> balances;
    // Holds positions in balances, not pointers, because the vector moves its elements as it
    // grows. The vector keeps the order of first appearance, which the map alone would lose.
    std::map<std::string, std::size_t> at;
    const auto put = [&](const std::string& key, const Json& balance) {
        const auto found = at.find(key);
        if (found != at.end()) {
            balances[found->second].second = balance;
        } else {
            at.emplace(key, balances.size());
            balances.emplace_back(key, balance);
        }
    };
    const Json& refund_balances = member(history, "refundBalances");
    if (refund_balances.is_array())
        for (const Json& b : refund_balances)
            if (b.is_object()) put(without_google(text_of(b, "requestId")), b);
    // Paper records go in after the refund balances, so for the same key the paper record wins.
    if (paper_records.is_array())
        for (const Json& p : paper_records)
            if (p.is_object()) put(text_of(p, "requestId"), p);

    const auto balance_closed = [](const Json& b) { return flag(b, "cancelled") || flag(b, "cancellationPending"); };

    Json out = Json::array();
    std::set<std::string> matched;
    const Json& requests = member(history, "requests");
    if (requests.is_array())
        for (const Json& request : requests) {
            if (!request.is_object()) continue;
            const std::string key = without_google(text_of(request, "requestId"));
            const auto found = at.find(key);
            const Json balance = found != at.end() ? balances[found->second].second : Json();
            // Marked before the tab is considered. Otherwise a rejected request with an open
            // balance, left out of "returns" here, would come back below as a refund without a
            // request.
            if (found != at.end()) matched.insert(key);
            const bool closed = flag(request, "rejected") || flag(request, "cancelled") || balance_closed(balance);
            // The archived tab looks at the archive flag alone, so a request can be listed there
            // and under closed or returns as well. An unknown tab takes nothing.
            const bool taken = tab == "archived" ? flag(member(request, "archive"), "archived")
                               : tab == "closed" ? closed
                               : tab == "returns" ? flag(request, "processed") && !closed
                                                  : false;
            if (!taken) continue;
            Json entry = request;
            entry["balance"] = balance;
            out.push_back(std::move(entry));
        }

    // A refund known only from its balance (its request is no longer listed).
    if (tab == "closed" || tab == "returns")
        for (const auto& [key, balance] : balances) {
            // The closed tab wants closed balances and the returns tab open ones; a mismatch is
            // skipped.
            if (matched.count(key) || balance_closed(balance) != (tab == "closed")) continue;
            Json entry = Json::object();
            // member is asked first because operator[] on a const object requires the key to
            // exist.
            entry["requestId"] = member(balance, "requestId").is_null() ? Json("") : balance["requestId"];
            entry["student"] = member(balance, "student").is_null() ? Json("") : balance["student"];
            entry["className"] = member(balance, "className").is_null() ? Json("") : balance["className"];
            entry["createdAt"] = member(balance, "createdAt").is_null() ? Json("") : balance["createdAt"];
            entry["processed"] = true;
            entry["balance"] = balance;
            out.push_back(std::move(entry));
        }
    return out;
}

Json history_page(rpc::Context& bridge, const Json& raw) {
    const Json& data = request_data(raw);
    const Query query = read_query(data);  // refused before the whole ledger is read
    const Json& tab_value = member(data, "tab");
    // A tab that is not text is refused, while an unknown text passes and yields an empty page.
    if (!tab_value.is_null() && !tab_value.is_string()) throw InputError("Невалиден раздел на историята.");
    const std::string tab = tab_value.is_string() ? tab_value.get<std::string>() : "sales";

    // Read once and used for both the history and the paper records, so the two come from the same
    // snapshot.
    const Json cache = refund_requests::read_cache(bridge.store);
    const Json history = purchase_history::app_history(bridge, cache);
    Json out = page_of(tab_entries(history, member(cache, "paperRecords"), tab), query);
    out["sourceLabel"] = kSourceLabel;
    return out;
}

}  // namespace mealtix::history_paging
