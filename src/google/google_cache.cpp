#include "google/google_cache.hpp"

#include <cmath>

#include "ledger/store.hpp"

namespace mealtix::google_cache {

namespace {

std::optional<std::string> body(Store& store, const char* key) {
    if (!store.has_table("google_cache")) return std::nullopt;
    auto q = store.db.prepare("SELECT body FROM google_cache WHERE key = ?");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

void put(Store& store, const char* key, const std::string& text) {
    store.atomic_write([&] {
        initialize(store);
        store.db.run("INSERT OR REPLACE INTO google_cache(key, body) VALUES (?, ?)", key, text);
    });
}

}  // namespace

void initialize(Store& store) {
    // Start-up creates the table, so reads never open a write transaction for it.
    if (store.has_table("google_cache")) return;
    store.atomic_write(
        [&] { store.db.exec("CREATE TABLE IF NOT EXISTS google_cache(key TEXT PRIMARY KEY, body TEXT NOT NULL)"); });
}

std::optional<Json> stored_snapshot(Store& store) {
    const auto text = body(store, "snapshot");
    if (!text) return std::nullopt;
    Json snapshot = json::parse_or_null(*text);
    if (!snapshot.is_object()) return std::nullopt;
    return snapshot;
}

std::string stored_error(Store& store) {
    const auto text = body(store, "error");
    if (!text) return "";
    const Json message = json::parse_or_null(*text);
    return message.is_string() ? message.get<std::string>() : "";
}

void record_error(Store& store, const std::string& message) { put(store, "error", json::ascii(Json(message))); }

void replace_snapshot(Store& store, const Json& snapshot) { put(store, "snapshot", json::storage(snapshot)); }

void delete_error(Store& store) {
    if (!store.has_table("google_cache")) return;
    store.atomic_write([&] { store.db.run("DELETE FROM google_cache WHERE key = 'error'"); });
}

void clear(Store& store) {
    if (!store.has_table("google_cache")) return;
    store.atomic_write([&] { store.db.run("DELETE FROM google_cache"); });
}

Json cache(Store& store, const Status& status) {
    Json out;
    if (auto snapshot = stored_snapshot(store)) {
        out = std::move(*snapshot);
    } else {
        out = Json::object();
        out["requests"] = Json::array();
        out["records"] = Json::array();
        out["lastSuccess"] = "";
    }
    out["enabled"] = status.enabled;
    out["error"] = stored_error(store);
    out["syncing"] = status.syncing;
    out["pollingPaused"] = status.polling_paused;
    out["retryInSeconds"] = static_cast<long long>(std::floor(status.retry_in_seconds + 0.999));
    return out;
}

}  // namespace mealtix::google_cache
