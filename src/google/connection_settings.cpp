/*
 * Shows and changes the connection of a ledger to Google. settings builds the view for the user
 * interface from the stored file and the sign-in state, while configure checks a request and
 * rewrites the file. A stored API connection can only be switched on or off here; otherwise the
 * address, key and switch of a web app are set. Both ways end in written, which saves, wakes the
 * poller and returns the fresh view.
 */
#include "google/connection_settings.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"

namespace mealtix::connection_settings {

namespace {

using json::member;
using json::text_of;

bool api_form(const Json& config) { return text_of(config, "transport") == "apps-script-api"; }

// https://<host>/macros/s/<letters, digits, _ or ->/exec and nothing else.
bool web_app_url(const std::string& url) {
    const std::string head = std::string("https://") + WEB_APP_HOST + "/macros/s/";
    const std::string tail = "/exec";
    // The length test demands at least one character of id and keeps head and tail from sharing
    // the same slash.
    if (url.size() <= head.size() + tail.size() || !url.starts_with(head) || !url.ends_with(tail)) return false;
    const std::string id = url.substr(head.size(), url.size() - head.size() - tail.size());
    // The upper bound is the id's own length, so only the characters are tested.
    return text::is_identifier(id, 1, id.size());
}

std::string given_text(const Json& d, const char* key) {
    const Json& value = member(d, key);
    return value.is_string() ? value.get<std::string>() : "";
}

// A write of the connection forgets this ledger's back-off and re-arms the poller.
Json written(Store& store, const Json& config, const Context& context) {
    // The file comes first, so that a poller woken below finds the new settings.
    connection_file::write_connection(store, config);
    context.sync.retries.reset(store.path.string());
    context.sync.poll_wake.set();
    return settings(store, context.auth);
}

}  // namespace

Json settings(const Store& store, const Json& auth) {
    const Json config = connection_file::credentials(store);
    Json out = Json::object();
    out["enabled"] = json::is_true(config, "enabled");
    out["url"] = text_of(config, "url");
    // Only the presence of the key is told; the key itself does not leave through this view.
    out["hasKey"] = !text_of(config, "key").empty();
    out["apiConnection"] = api_form(config);
    out["signInAvailable"] = api_form(config) && text_of(config, "apiEnvironment") == "production";
    Json status = Json::object();
    status["phase"] = member(auth, "phase");
    status["message"] = member(auth, "message");
    out["auth"] = std::move(status);
    return out;
}

Json configure(Store& store, const Json& d, const Context& context) {
    // The lock is tried, not waited for, so a running update gives this message at once instead of
    // blocking the caller.
    if (!context.sync.try_lock()) throw RuleError("Изчакай обновяването от Google, преди да променяш връзката.");
    sync_state::HeldLock held(context.sync);

    google_cache::initialize(store);
    Json current = connection_file::credentials(store);
    if (!current.is_object()) current = Json::object();
    const std::string url = text::strip(given_text(d, "url"));
    std::string key = given_text(d, "key");
    // An empty key means keep the stored one. The strip comes later, so a key of blanks does not
    // count as empty here and then fails the length check.
    if (key.empty()) key = text_of(current, "key");
    key = text::strip(key);
    const bool enabled = json::is_true(d, "enabled");

    if (api_form(current)) {
        // Exactly these two fields are allowed; a request that also carries a url or key is
        // refused whole instead of being partly ignored.
        const bool only_switch = d.is_object() && d.size() == 2 && d.contains("apiOnly") && d.contains("enabled") &&
                                 json::is_true(d, "apiOnly");
        if (!only_switch) throw RuleError("API връзката се настройва отделно. Текущата настройка е запазена.");
        // Runs before the change and also when switching off, so a configuration that fails it is
        // not rewritten.
        apps_script_api::validate_config(current, context.release_check);
        current["enabled"] = enabled;
        return written(store, current, context);
    }

    if (!web_app_url(url)) throw RuleError("Нужен е Google адрес на връзката, завършващ на /exec.");
    if (text::length(key) < 32) throw RuleError("Ключът трябва да съдържа поне 32 символа.");
    // Another gateway may serve another ledger.
    if (url != text_of(current, "url")) google_cache::clear(store);
    // Built from nothing, so other fields of the earlier file are not carried over.
    Json config = Json::object();
    config["url"] = url;
    config["key"] = key;
    config["enabled"] = enabled;
    return written(store, config, context);
}

}  // namespace mealtix::connection_settings
