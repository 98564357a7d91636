#pragma once
// The routes of the Google connection: its settings and status, a refresh, the
// exchange file, the balances, the activity mark and the sales wake-up, and the
// post-route steps that wake the sync worker.
#include "core/json.hpp"
#include "shell/runtime.hpp"

namespace mealtix::shell::google_routes {

Json settings(RouteCall& c);         // /api/google-settings
Json status(RouteCall& c);           // /api/google-status
Json refresh(RouteCall& c);          // /api/google-refresh
Json exchange_file(RouteCall& c);    // /api/google-file
Json balances(RouteCall& c);         // /api/google-balances
Json activity(RouteCall& c);         // /api/activity
Json auto_sales_wake(RouteCall& c);  // /api/auto-sales-wake

// Post-route steps.
void touch_refresh(Runtime& runtime);
void sales_wake(Runtime& runtime, Store& store);

}  // namespace mealtix::shell::google_routes
