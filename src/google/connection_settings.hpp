#pragma once
// Whether and how the till talks to the gateway, as the settings screen sees it and
// changes it. The file itself is connection_file's; changes hold the sync lock so the
// connection never changes under a running cycle.
#include "core/json.hpp"
#include "google/apps_script_api.hpp"
#include "google/sync_state.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::connection_settings {

// The web-app host of the gateway's URL.
inline constexpr const char* WEB_APP_HOST = "script.google.com";

// enabled, url, hasKey, apiConnection, signInAvailable and auth (the sign-in status
// {phase, message} given); never the key.
Json settings(const Store& store, const Json& auth);

// What configure needs of the running till.
struct Context {
    sync_state::SyncState& sync;
    apps_script_api::ReleaseCheck release_check;  // for an API configuration of production
    Json auth = Json::object();                    // the sign-in status, for the answer
};

// Changes the connection: {url, key, enabled} for the web-app form, exactly {apiOnly:
// true, enabled} for the API form. Returns settings after the change.
Json configure(Store& store, const Json& d, const Context& context);

}  // namespace mealtix::connection_settings
