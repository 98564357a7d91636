/*
 * Counts the distinct refund requests that still wait among the rows of the refund view.
 * projection passes each row through waiting, which drops settled and archived ones, and gathers
 * the remaining ids in a set so that a request listed twice counts once.
 */
#include "refunds/return_badge.hpp"

#include <set>
#include <string>

#include "core/text.hpp"

namespace mealtix::return_badge {

namespace {

using json::is_true;
using json::text_of;

Json unavailable() { return Json{{"available", false}}; }

bool archived(const Json& row) {
    const auto archive = row.find("archive");
    return archive != row.end() && is_true(*archive, "archived");
}

bool waiting(const Json& row) {
    if (!row.is_object() || is_true(row, "processed") || is_true(row, "rejected") || is_true(row, "cancelled"))
        return false;
    if (archived(row)) return false;
    // The whole trimmed word is compared, so "  валидно " passes and "НЕВАЛИДНО" does not.
    return text::upper(text::strip(text_of(row, "status"))) == "ВАЛИДНО";
}

}  // namespace

Json projection(const Json& rows, bool snapshot_received) {
    if (!snapshot_received || !rows.is_array()) return unavailable();
    try {
        // Local and Google rows of one request differ only by the prefix.
        static const std::string kPrefix = "google:";
        std::set<std::string> ids;
        for (const Json& row : rows) {
            if (!waiting(row)) continue;
            std::string id = text_of(row, "requestId");
            // "google:r-1" and "r-1" both become "r-1" and count as one.
            if (id.starts_with(kPrefix)) id.erase(0, kPrefix.size());
            // Rows without an id cannot be told apart, so they are left out.
            if (!id.empty()) ids.insert(std::move(id));
        }
        Json out = Json::object();
        out["available"] = true;
        out["count"] = ids.size();
        return out;
    } catch (...) {
        return unavailable();
    }
}

}  // namespace mealtix::return_badge
