/*
 * Keeps the gateway's last snapshot, its version and the last error as rows of a key and text
 * table in the ledger's database. Reads go through body, and rows are written through put inside
 * the store's atomic write. Replacing the snapshot also gives it a new random version, by which
 * snapshot_without_sales finds an already parsed copy in a process-wide memo. cache joins the
 * snapshot, the error and the caller's status into one answer.
 */
#include "google/google_cache.hpp"

#include <cmath>
#include <list>
#include <mutex>

#include "core/crypto.hpp"
#include "ledger/store.hpp"

namespace mealtix::google_cache {

namespace {

// A missing table reads the same as a missing row, so a read works on a ledger without the table
// and does not create it.
std::optional<std::string> body(Store& store, const char* key) {
    if (!store.has_table("google_cache")) return std::nullopt;
    auto q = store.db.prepare("SELECT body FROM google_cache WHERE key = ?");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

// Also called inside replace_snapshot_text's own atomic write, so atomic_write has to allow
// nesting.
void put(Store& store, const char* key, const std::string& text) {
    store.atomic_write([&] {
        initialize(store);
        store.db.run("INSERT OR REPLACE INTO google_cache(key, body) VALUES (?, ?)", key, text);
    });
}

// The version row names the snapshot row's content: both are written in one
// transaction, and a restored ledger brings its own pair. A ledger without the row
// (written before it existed) is parsed on every read.
constexpr const char* kVersion = "snapshot-version";

// Keeps the most recently used entry first: find moves a hit to the front, and keep drops the last
// one beyond kFiles. The copies are shared and const, so a caller may go on using one after it has
// been replaced or dropped.
class Memo {
public:
    std::shared_ptr<const Json> find(const std::string& file, const std::string& version) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->file == file && it->version == version) {
                // Moves the node without copying it and leaves the iterator valid for the return
                // below.
                entries_.splice(entries_.begin(), entries_, it);
                return it->parsed;
            }
        return nullptr;
    }
    void keep(const std::string& file, const std::string& version, std::shared_ptr<const Json> parsed) {
        std::lock_guard lock(mutex_);
        // Drops the file's older version first, so a ledger takes up one place at most.
        entries_.remove_if([&](const Entry& e) { return e.file == file; });
        entries_.push_front({file, version, std::move(parsed)});
        if (entries_.size() > kFiles) entries_.pop_back();
    }

private:
    // A till has one ledger; tests and tools open a few more.
    static constexpr std::size_t kFiles = 4;
    struct Entry {
        std::string file;
        std::string version;
        std::shared_ptr<const Json> parsed;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;
};

Memo& memo() {
    static Memo instance;
    return instance;
}

}  // namespace

void initialize(Store& store) {
    // Start-up creates the table, so reads never open a write transaction for it.
    if (store.has_table("google_cache")) return;
    store.atomic_write(
        [&] { store.db.exec("CREATE TABLE IF NOT EXISTS google_cache(key TEXT PRIMARY KEY, body TEXT NOT NULL)"); });
}

std::optional<std::string> stored_text(Store& store) { return body(store, "snapshot"); }

// Missing, unreadable or non-object text gives the same empty snapshot, so callers always get an
// object. A stored object comes back as it is, with no absent members filled in.
Json snapshot_of(const std::optional<std::string>& text) {
    if (text) {
        Json snapshot = json::parse_or_null(*text);
        if (snapshot.is_object()) return snapshot;
    }
    Json out = Json::object();
    out["requests"] = Json::array();
    out["records"] = Json::array();
    out["lastSuccess"] = "";
    return out;
}

// Unlike snapshot_of, lets the caller tell that there is no usable snapshot.
std::optional<Json> stored_snapshot(Store& store) {
    const auto text = body(store, "snapshot");
    if (!text) return std::nullopt;
    Json snapshot = json::parse_or_null(*text);
    if (!snapshot.is_object()) return std::nullopt;
    return snapshot;
}

std::shared_ptr<const Json> snapshot_without_sales(Store& store) {
    // The version must be read before the snapshot. If a write falls between the two reads, newer
    // content is kept under the old version, which no longer matches, and the next call parses
    // again. The other way round, old content could be kept under the new version and served from
    // then on.
    const auto version = body(store, kVersion);
    if (version)
        if (auto kept = memo().find(store.path.string(), *version)) return kept;
    auto snapshot = stored_snapshot(store);
    if (!snapshot) return nullptr;
    // Erased before the copy is shared, so the memo does not hold the sales in memory.
    snapshot->erase("sales");
    auto parsed = std::make_shared<const Json>(std::move(*snapshot));
    if (version) memo().keep(store.path.string(), *version, parsed);
    return parsed;
}

std::optional<std::string> stored_version(Store& store) { return body(store, kVersion); }

// A row that is not a JSON string counts as no error.
std::string stored_error(Store& store) {
    const auto text = body(store, "error");
    if (!text) return "";
    const Json message = json::parse_or_null(*text);
    return message.is_string() ? message.get<std::string>() : "";
}

void record_error(Store& store, const std::string& message) { put(store, "error", json::ascii(Json(message))); }

void replace_snapshot(Store& store, const Json& snapshot) { replace_snapshot_text(store, json::storage(snapshot)); }

void replace_snapshot_text(Store& store, const std::string& text) {
    // Both rows change together; a new snapshot under the old version would leave readers with the
    // memo's outdated copy. The version is random, so even identical text gets a new one.
    store.atomic_write([&] {
        put(store, "snapshot", text);
        put(store, kVersion, json::ascii(Json(crypto::uuid4())));
    });
}

void delete_error(Store& store) {
    if (!store.has_table("google_cache")) return;
    store.atomic_write([&] { store.db.run("DELETE FROM google_cache WHERE key = 'error'"); });
}

void clear(Store& store) {
    if (!store.has_table("google_cache")) return;
    store.atomic_write([&] { store.db.run("DELETE FROM google_cache"); });
}

Json cache(Store& store, const Status& status) {
    Json out = snapshot_of(stored_text(store));
    // Set after the snapshot is loaded, so these values replace any of the same name stored in it.
    out["enabled"] = status.enabled;
    out["error"] = stored_error(store);
    out["syncing"] = status.syncing;
    out["pollingPaused"] = status.polling_paused;
    // Rounds up, so that a short wait does not show as 0: 0.2 gives floor(1.199) = 1, while 0
    // stays 0 and 2.0 stays 2.
    out["retryInSeconds"] = static_cast<long long>(std::floor(status.retry_in_seconds + 0.999));
    return out;
}

}  // namespace mealtix::google_cache
