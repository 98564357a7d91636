/*
 * Answers the Google connection's routes by combining the stored ledger with the sync scheduler's
 * view of the cached copy. Routes that want newer data ask the scheduler for it and then answer
 * from what is there. The scheduler may be absent, so each use of it is guarded.
 */
#include "shell/google_routes.hpp"

#include "core/errors.hpp"
#include "google/api_release_target.hpp"
#include "google/connection_settings.hpp"
#include "google/google_cache.hpp"
#include "google/reserve_transfers.hpp"
#include "google/snapshot_import.hpp"
#include "google/sync_cycle.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::shell::google_routes {

namespace {

// Without a scheduler the view comes from the store and an empty state, so reading routes still
// answer.
Json current_cache(Runtime& runtime, Store& store) {
    return runtime.scheduler ? runtime.scheduler->cache(store) : google_cache::cache(store, {});
}

bool connection_enabled(Runtime& runtime, Store& store) {
    return json::is_true(connection_settings::settings(store, runtime.sign_in.status()), "enabled");
}

void ask_refresh(Runtime& runtime) {
    if (runtime.scheduler) runtime.scheduler->refresh();
}

}  // namespace

Json settings(RouteCall& c) {
    const Json out = connection_settings::configure(
        c.store, c.body, {c.runtime.sync, api_release_target::validate, c.runtime.sign_in.status()});
    // Reached only when configure returned; settings that it refuses by throwing cause no refresh.
    ask_refresh(c.runtime);
    return out;
}

Json status(RouteCall& c) {
    Json out = connection_settings::settings(c.store, c.runtime.sign_in.status());
    const Json cache = current_cache(c.runtime, c.store);
    // All five keys appear in the answer, null where the cache lacks one.
    for (const char* name : {"lastSuccess", "error", "syncing", "retryInSeconds", "googleWeekStart"})
        out[name] = cache.contains(name) ? cache[name] : Json(nullptr);
    out["pollingPaused"] = cache["pollingPaused"];
    // Changes with every stored copy, even two of one export second, so the page knows to
    // read its screens again.
    out["copyVersion"] = google_cache::stored_version(c.store).value_or("");
    out["autoSales"] = reserve::sync_status(c.store, json::is_true(out, "enabled"), json::is_true(cache, "syncing"));
    return out;
}

Json refresh(RouteCall& c) {
    // Cycles run on the workers, so the answer may still show the earlier copy.
    ask_refresh(c.runtime);
    return current_cache(c.runtime, c.store);
}

Json exchange_file(RouteCall& c) {
    const Json& snapshot = json::member(c.body, "snapshot");
    if (!snapshot.is_object() || json::member(snapshot, "protocol") != 3 ||
        json::member(snapshot, "format") != "tixel-reserve-v3")
        throw RuleError("Нужен е файл за обмен на резервната система.");
    snapshot_import::import_snapshot(c.store, snapshot, c.runtime.env, c.runtime.import_hooks);
    return current_cache(c.runtime, c.store);
}

Json balances(RouteCall& c) {
    Json cache = current_cache(c.runtime, c.store);
    // The right side is evaluated first, so refund_balances receives the cache with its own
    // records before they are replaced in this answer.
    cache["records"] = refund_requests::refund_balances(c.store, cache);
    return cache;
}

Json activity(RouteCall& c) {
    // Refreshes only when touch() returns true, unlike touch_refresh below, which asks every time.
    if (c.runtime.sync.activity.touch()) ask_refresh(c.runtime);
    return Json{{"paused", false}};
}

Json auto_sales_wake(RouteCall& c) {
    const bool enabled = connection_enabled(c.runtime, c.store);
    if (enabled && reserve::any_pending(c.store) && c.runtime.scheduler) c.runtime.scheduler->request_sales_sync();
    return reserve::sync_status(c.store, enabled, c.runtime.sync.syncing());
}

void touch_refresh(Runtime& runtime) {
    runtime.sync.activity.touch();
    ask_refresh(runtime);
}

void sales_wake(Runtime& runtime, Store& store) {
    // The null test comes first, which spares both store reads when nothing could be woken.
    if (!runtime.scheduler || !connection_enabled(runtime, store) || !reserve::any_pending(store)) return;
    runtime.scheduler->request_sales_sync();
}

}  // namespace mealtix::shell::google_routes
