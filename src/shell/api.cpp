/*
 * Serves the local HTTP interface of the application: the page itself, a few GET reads, and a
 * table of POST routes that call into the ledger, refund and Google modules. A POST passes the
 * token and host check, then the setup check, then size and JSON checks, before its handler runs
 * on a store opened for that request. Each route row carries step flags, and after the handler
 * succeeds `after` runs them in a fixed order: refresh, sales wake, backup, late refresh. Handlers
 * report failure by throwing; `post` turns exceptions into a 400 with the message. The RPC route
 * works out its steps per call from the shared method catalogue.
 */
#include "shell/api.hpp"

#include "bridge/bridge.hpp"
#include "bridge/day_cash.hpp"
#include "bridge/notes_store.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "google/google_sale_changes.hpp"
#include "google/sale_followups.hpp"
#include "google/sync_cycle.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sync_overview.hpp"
#include "google/transfer_exclusions.hpp"
#include "ledger/export_import.hpp"
#include "ledger/operational_safety.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_payouts.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/recovery_operations.hpp"
#include "refunds/refund_processing.hpp"
#include "refunds/refund_recovery.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/return_archive.hpp"
#include "refunds/return_decisions.hpp"
#include "shell/google_routes.hpp"
#include "shell/restore_checks.hpp"

namespace mealtix::shell {

namespace {

constexpr const char* kDenied = "Достъпът е отказан";
constexpr const char* kSetupFirst = "Първо завърши първоначалната настройка.";
constexpr const char* kNoPage = "Няма такава страница";
constexpr const char* kUnknown = "Непознато действие";
constexpr const char* kBadSize = "Невалиден размер на файла";
// Prefix on errors raised while saving from a sale form. `rpc` puts it in front of a message that
// doesn't contain it yet, so a receiver can tell these errors from others.
constexpr const char* kSaleMarker = "[SALE_ACTION_REQUIRED]";
// A field of the wrong type deep inside a request, in the user's words.
constexpr const char* kBadRequestData = "Невалидни данни в заявката.";

http::Reply json_reply(int status, const Json& body) {
    return {status, "application/json; charset=utf-8", json::storage(body)};
}

http::Reply error_reply(int status, const std::string& message) {
    return {status, "application/json; charset=utf-8", http::error_body(message)};
}

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, since an empty text is found at every position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Tells the server to stop from a worker thread, so the current reply still goes out.
void stop_soon(Runtime& runtime) {
    if (!runtime.stop_server) return;
    // The stop function is copied into the worker, so the worker doesn't reach back into `runtime`
    // for it.
    runtime.workers.start("server-stop", [stop = runtime.stop_server](const StopSignal&) { stop(); });
}


// The route's steps after a method, from the method's row of the catalogue.
unsigned rpc_steps(const rpc::Catalogue& catalogue, const Json& body, const Json& result) {
    // A missing method becomes an empty text and a method of another type finds no row; both yield
    // no steps.
    const Json method = body.value("method", Json(""));
    const rpc::Method* row = method.is_string() ? catalogue.find(method.get<std::string>()) : nullptr;
    if (!row) return 0;
    // The catalogue has its own flag bits, so they are translated to the route's bits one by one
    // and must not be passed through as they are.
    unsigned steps = (row->steps & rpc::kBackup) ? static_cast<unsigned>(kBackup) : 0u;
    // A result asking for confirmation wakes no sales sync, while the backup flag still stands.
    if ((row->steps & rpc::kSalesWake) && !json::is_true(result, "requiresConfirmation")) steps |= kSalesWake;
    return steps;
}

// Gathers the whole ledger for the page in one object. The `warning` member appears when settings
// are damaged and is otherwise left out, so its presence is the signal.
Json state(Store& store) {
    Json out = Json::object();
    out["config"] = store.config();
    out["students"] = store.students();
    out["sales"] = store.sales();
    Json requests = store.requests();
    // Checks are computed on the copy being returned and are not written back. An entry that isn't
    // an object is passed on unchanged, since it can't take a member.
    for (auto& request : requests)
        if (request.is_object()) request["checks"] = refund_requests::checks(store, request);
    out["requests"] = std::move(requests);
    out["closed"] = store.closed_weeks();
    out["events"] = store.events();
    if (const std::string damaged = store.damaged_settings(); !damaged.empty()) out["warning"] = damaged;
    return out;
}

Json version_list() {
    Json v = Json::array();
    for (int part : {0, 16, 70, 872}) v.push_back(part);
    return v;
}

// Gives an empty function when no such service is set, so a receiver has to test it before
// calling. The returned function refers to the call by reference and must not be kept beyond the
// request.
std::function<void()> backup_hook(RouteCall& c) {
    if (!c.services.best_effort_backup) return {};
    return [&c] { c.services.best_effort_backup(c.runtime); };
}

// Runs one catalogue method through a bridge made for this call. `method` is required, `args`
// defaults to an empty array, and operator and operation id default to empty text.
Json rpc(RouteCall& c, const std::shared_ptr<const rpc::Catalogue>& catalogue) {
    const std::string method = text_field(c.body, "method");
    const Json args = c.body.contains("args") ? c.body["args"] : Json::array();
    const std::string op = text_field(c.body, "operatorName", "");
    const std::string operation_id = text_field(c.body, "operationId", "");
    const rpc::Method* row = catalogue->find(method);
    // The guard sees the raw arguments before the bridge exists. It stands outside the `try`, so
    // what it throws goes out without the sale marker, even for a sale form.
    if (row && row->guard) row->guard(args);
    // An unknown method has no row and counts as no sale form; it is still handed to the bridge,
    // which decides how to answer.
    const bool sale_form = row && (row->traits & rpc::kSaleForm);
    Bridge bridge(c.store, catalogue);
    bridge.best_effort_backup = backup_hook(c);
    bridge.backup_status = [&c] { return c.runtime.backups().backup_status(); };
    try {
        return bridge.call(method, args, op, operation_id);
    } catch (const RuleError& e) {
        const std::string message = e.what();
        // The marker is searched for anywhere in the message, so an error already marked deeper
        // down is rethrown as it is and never gets it twice.
        if (!sale_form || message.find(kSaleMarker) != std::string::npos) throw;
        throw RuleError(std::string(kSaleMarker) + " " + message);
    } catch (const Json::exception&) {
        // For a sale form the library's technical text is replaced by a plain message with the
        // marker. For other methods the exception goes on to `post`, which answers with the same
        // plain message but no marker.
        if (!sale_form) throw;
        throw RuleError(std::string(kSaleMarker) + " " + kBadRequestData);
    }
}

Json google_auth_start(RouteCall& c) {
    const Json config = connection_file::credentials(c.store);
    // Both settings must match before a sign-in starts. For example, the right transport with
    // another `apiEnvironment` is refused just like a wrong transport.
    if (json::text_of(config, "transport") != "apps-script-api" ||
        json::text_of(config, "apiEnvironment") != "production")
        throw RuleError("Google входът още не е настроен за това приложение.");
    return c.runtime.sign_in.start(config, c.runtime.oauth_client_file(), c.runtime.workers);
}

Json sync_overview_route(RouteCall& c) {
    sync_overview::Request request;
    request.all_days = json::is_true(c.body, "allDays");
    const Json& offset = json::member(c.body, "offset");
    // Input is read leniently here: an offset that is no number keeps the request's default, and
    // ids that are not texts are skipped without an error.
    if (offset.is_number()) request.offset = offset.get<long long>();
    const Json& ids = json::member(c.body, "pendingSaleIds");
    if (ids.is_array())
        for (const Json& id : ids)
            if (id.is_string()) request.pending_ids.push_back(id.get<std::string>());
    // Without a scheduler an empty status is used, so the overview can still be built from the
    // store.
    const google_cache::Status status = c.runtime.scheduler ? c.runtime.scheduler->status(c.store) : google_cache::Status{};
    return sync_overview::snapshot(c.store, overview_queues(), request, status, c.runtime.now);
}

// One row per POST path: path, handler, fixed steps, and an optional function that derives more
// steps from body and result. Handlers that need the catalogue hold a shared pointer to it, so it
// lives as long as the table.
std::vector<PostRoute> route_table(const std::shared_ptr<const rpc::Catalogue>& catalogue) {
    // A row with no handler. `post` answers it like an unknown path, and its steps never run
    // because the refusal comes first.
    auto later = [](std::string path, unsigned steps = 0) {
        return PostRoute{std::move(path), nullptr, steps, nullptr};
    };
    // The two combinations differ in when the refresh is touched: `tr_backup` does it before the
    // backup, `backup_tra` after it. The order comes from `after`, not from the order of the flags
    // here.
    const unsigned tr_backup = kTouchRefresh | kBackup;
    const unsigned backup_tra = kBackup | kTouchRefreshAfter;
    return {
        {"/api/activity", google_routes::activity, 0, nullptr},
        PostRoute{"/api/rpc", [catalogue](RouteCall& c) { return rpc(c, catalogue); }, 0,
                  [catalogue](const Json& body, const Json& result) { return rpc_steps(*catalogue, body, result); }},
        {"/api/notes-list", [](RouteCall& c) { return notes_store::rows(c.store); }, 0, nullptr},
        {"/api/notes-save", [](RouteCall& c) { return notes_store::save(c.store, c.body); }, 0, nullptr},
        {"/api/day-cash", [](RouteCall& c) { return day_cash::day_cash(c.store, c.body); }, 0, nullptr},
        {"/api/reserve-transfers",
         [](RouteCall& c) {
             // The list is wrapped in an object under `sales`, so the result can gain members
             // later without changing its shape.
             Json out = Json::object();
             out["sales"] = reserve::candidates(c.store, json::is_true(c.body, "open"));
             return out;
         },
         0, nullptr},
        {"/api/reserve-exclude", [](RouteCall& c) { return transfer_exclusions::exclude(c.store, c.body); }, kBackup,
         nullptr},
        {"/api/reserve-approve",
         [](RouteCall& c) {
             // A missing `items` arrives as null, leaving the refusal to the called function.
             // `operator` differs: absent it is an empty text, but present with another type it is
             // refused by `text_field`.
             return reserve::approve(c.store, c.body.value("items", Json()), text_field(c.body, "operator", ""));
         },
         tr_backup, nullptr},
        {"/api/reserve-approve-all",
         [](RouteCall& c) {
             return reserve::approve_all(c.store, c.body.value("items", Json()), text_field(c.body, "operator", ""));
         },
         tr_backup, nullptr},
        {"/api/return-candidates",
         [](RouteCall& c) { return return_decisions::candidates(c.store, text_field(c.body, "requestId")); }, 0,
         nullptr},
        {"/api/return-purchases",
         [](RouteCall& c) { return return_decisions::purchase_candidates(c.store, text_field(c.body, "requestId")); },
         0, nullptr},
        {"/api/return-decision", [](RouteCall& c) { return return_decisions::save(c.store, c.body); }, backup_tra,
         nullptr},
        {"/api/google-preview",
         [](RouteCall& c) { return refund_plans::preview(c.store, text_field(c.body, "requestId"), c.runtime.env); }, 0,
         nullptr},
        {"/api/google-process",
         [](RouteCall& c) {
             return refund_processing::process(c.store, text_field(c.body, "requestId"), c.body.value("plan", Json()),
                                               text_field(c.body, "operator", ""), c.runtime.env);
         },
         backup_tra, nullptr},
        {"/api/google-cancel",
         [](RouteCall& c) {
             return refund_processing::cancel(c.store, text_field(c.body, "requestId"), text_field(c.body, "reason", ""),
                                              text_field(c.body, "operator", ""), c.body.value("plan", Json()));
         },
         backup_tra, nullptr},
        later("/api/monthly-preview"),
        later("/api/monthly-submit", tr_backup),
        later("/api/monthly-status"),
        {"/api/google-paid-group",
         [](RouteCall& c) {
             // The operator is passed on as raw JSON here, so a wrong type is not refused by
             // `text_field` but is left to the called function.
             return refund_payouts::paid_group(c.store, c.body.value("items", Json()), c.body.value("operator", Json("")));
         },
         backup_tra, nullptr},
        {"/api/google-paid",
         [](RouteCall& c) {
             return refund_payouts::paid(c.store, text_field(c.body, "requestId"), c.body.value("operator", Json("")),
                                         c.body.value("settlement", Json()));
         },
         backup_tra, nullptr},
        {"/api/refund-payment-review",
         [](RouteCall& c) {
             return payment_receipts::review(c.store, text_field(c.body, "requestId"), c.body.value("note", Json("")),
                                             c.body.value("operator", Json("")));
         },
         0, nullptr},
        {"/api/google-balances", google_routes::balances, 0, nullptr},
        {"/api/google-file", google_routes::exchange_file, kBackup, nullptr},
        {"/api/google-auth-start", google_auth_start, 0, nullptr},
        {"/api/google-auth-cancel", [](RouteCall& c) { return c.runtime.sign_in.cancel(); }, 0, nullptr},
        {"/api/google-settings", google_routes::settings, 0, nullptr},
        {"/api/google-status", google_routes::status, 0, nullptr},
        {"/api/auto-sales-wake", google_routes::auto_sales_wake, 0, nullptr},
        {"/api/google-refresh", google_routes::refresh, 0, nullptr},
        {"/api/google-sale-preview",
         [](RouteCall& c) {
             return sale_followups::change_preview(c.store, text_field(c.body, "saleId"),
                                                   text_field(c.body, "reviewConflictId", ""));
         },
         0, nullptr},
        {"/api/google-sale-submit", [](RouteCall& c) { return sale_followups::change_submit(c.store, c.body); },
         tr_backup, nullptr},
        {"/api/google-sale-status",
         [](RouteCall& c) {
             // The running scheduler is asked for the cache first; without one the cache is read
             // through the store.
             const Json cache = c.runtime.scheduler ? c.runtime.scheduler->cache(c.store) : google_cache::cache(c.store, {});
             Json out = google_sale_changes::status(c.store, cache);
             // The flags `enabled` and `syncing` come from the same cache value that produced the
             // change status, so both halves of the reply describe one moment.
             out["autoSales"] =
                 reserve::sync_status(c.store, json::is_true(cache, "enabled"), json::is_true(cache, "syncing"));
             return out;
         },
         0, nullptr},
        {"/api/google-sale-dismiss",
         [](RouteCall& c) { return google_sale_changes::dismiss_rejected(c.store, text_field(c.body, "id")); }, 0,
         nullptr},
        {"/api/google-change-withdraw",
         [](RouteCall& c) { return google_sale_changes::withdraw_unaccepted(c.store, c.body); }, kBackup, nullptr},
        {"/api/sync-overview", sync_overview_route, 0, nullptr},
        {"/api/sale-followup-dismiss",
         [](RouteCall& c) {
             // Monthly follow-ups come with the monthly purchases.
             if (json::truthy(json::member(c.body, "monthly"))) throw RuleError(kUnknown);
             return sale_followups::dismiss(c.store, text_field(c.body, "id"));
         },
         0, nullptr},
        {"/api/transfer-retire-review",
         [](RouteCall& c) {
             return recovery_operations::review(c.store, text_field(c.body, "id"), c.body.value("operator", Json("")),
                                                c.body.value("note", Json("")));
         },
         kBackup, nullptr},
        {"/api/transfer-retire", [](RouteCall& c) { return recovery_operations::submit(c.store, c.body); }, tr_backup,
         nullptr},
        {"/api/refund-attempt-review",
         [](RouteCall& c) {
             return refund_recovery::review(c.store, text_field(c.body, "id"), c.body.value("operator", Json("")),
                                            c.body.value("note", Json("")));
         },
         kBackup, nullptr},
        {"/api/refund-attempt-retire", [](RouteCall& c) { return refund_recovery::submit(c.store, c.body); }, tr_backup,
         nullptr},
        {"/api/refund-process-recheck",
         [](RouteCall& c) { return refund_processing::recheck_processing(c.store, text_field(c.body, "requestId")); },
         tr_backup, nullptr},
        {"/api/return-decision-recheck",
         [](RouteCall& c) { return return_decisions::recheck(c.store, text_field(c.body, "id")); }, tr_backup,
         nullptr},
        {"/api/return-decision-dismiss",
         [](RouteCall& c) { return return_decisions::dismiss_rejected(c.store, text_field(c.body, "id")); }, kBackup,
         nullptr},
        {"/api/return-archive",
         [](RouteCall& c) { return return_archive::submit(c.store, c.body, refund_requests::request_rows); },
         tr_backup, nullptr},
        {"/api/return-archive-dismiss",
         [](RouteCall& c) { return return_archive::dismiss(c.store, text_field(c.body, "id")); }, kBackup, nullptr},
        {"/api/settings",
         [](RouteCall& c) {
             // Returns an empty object because the called function has no result of its own; the
             // same pattern is used for cancel, close, students, restore and exit.
             c.store.settings(c.body);
             return Json::object();
         },
         kBackup, nullptr},
        {"/api/sale", [](RouteCall& c) { return reserve::save_and_queue(c.store, c.body); }, kBackup | kSalesWake,
         nullptr},
        {"/api/cancel",
         [](RouteCall& c) {
             sales::cancel(c.store, c.body);
             return Json::object();
         },
         kBackup, nullptr},
        {"/api/close",
         [](RouteCall& c) {
             // Closing gets a backup function to call for itself, apart from the automatic backup
             // that the route's `kBackup` step makes after the handler.
             sales::close_week(c.store, backup_hook(c));
             return Json::object();
         },
         kBackup, nullptr},
        {"/api/request", [](RouteCall& c) { return refund_requests::request(c.store, c.body); }, kBackup, nullptr},
        {"/api/process", [](RouteCall& c) { return refund_processing::process_confirmed(c.store, c.body, c.runtime.env); },
         kBackup, nullptr},
        {"/api/students",
         [](RouteCall& c) {
             export_import::import_students(c.store, c.body.value("students", Json()));
             return Json::object();
         },
         kBackup, nullptr},
        {"/api/csv",
         [](RouteCall& c) {
             const int count = export_import::import_csv(c.store, c.body.value("text", Json()), c.body.value("week", Json()));
             return Json{{"count", count}};
         },
         kBackup, nullptr},
        {"/api/restore-drill",
         [](RouteCall& c) { return operational_safety::restore_drill(c.store, c.runtime.root, platform::process_env()); },
         0, nullptr},
        {"/api/backup-create",
         [](RouteCall& c) {
             auto backups = c.runtime.backups();
             try {
                 // The failure is recorded first and then thrown on, so the status shown later and
                 // the answer to this request both tell of it. The route has no steps, since
                 // another backup right after this one would add nothing.
                 backups.backup();
             } catch (const std::exception& e) {
                 backups.record_backup_status(Json{{"error", e.what()}});
                 throw;
             }
             return backups.backup_status();
         },
         0, nullptr},
        {"/api/restore",
         [](RouteCall& c) {
             // The backup arrives as base64 text inside the JSON body, so the body limit applies
             // to the encoded size, which is about a third larger than the file.
             const std::string raw = crypto::base64_decode(text_field(c.body, "data"));
             // The recovery flag counts only as an exact JSON true; a value such as 1 or "true"
             // leaves it off. After a successful restore the `kBackup` step saves the restored
             // state.
             c.runtime.backups().restore(c.store, raw, exactly_true(c.body, "sameTillRecovery"));
             return Json::object();
         },
         kBackup, nullptr},
        later("/api/update-check"),
        later("/api/update-download"),
        later("/api/update-install"),
        {"/api/exit",
         [](RouteCall& c) {
             // Stopping happens on a worker, so this handler returns and the reply is written by
             // the normal path.
             stop_soon(c.runtime);
             return Json::object();
         },
         0, nullptr},
    };
}

}  // namespace

// The fallback covers an absent field alone. With a fallback of "", a body without `operator`
// gives "", while {"operator": null} is refused because null is no text. Without a fallback,
// absence is refused too.
std::string text_field(const Json& body, const char* name, std::optional<std::string> fallback) {
    if (!body.contains(name)) {
        if (fallback) return *fallback;
        throw InputError(std::string("Липсва полето ") + name + ".");
    }
    // Indexing a constant JSON object requires that the key exists, which the check above
    // guarantees.
    const Json& value = body[name];
    if (!value.is_string()) throw InputError(std::string("Полето ") + name + " трябва да е текст.");
    return value.get<std::string>();
}

bool exactly_true(const Json& body, const char* name) { return json::is_true(body, name); }

// The real side effects behind the step flags, kept as functions so that another set can be given
// to the longer constructor. `after` and `backup_hook` test the ones they call, so one may be left
// empty.
Services default_services() {
    Services s;
    s.automatic_backup = [](Runtime& r) { r.backups().automatic_backup(); };
    s.record_backup_error = [](Runtime& r, const std::string& error) {
        r.backups().record_backup_status(Json{{"error", error}});
    };
    s.best_effort_backup = [](Runtime& r) { r.backups().best_effort_backup(); };
    s.sales_wake = google_routes::sales_wake;
    s.touch_refresh = google_routes::touch_refresh;
    return s;
}

Api::Api(Runtime& runtime, std::shared_ptr<const rpc::Catalogue> catalogue)
    : Api(runtime, std::move(catalogue), default_services()) {}

// The table is built once here and then only read. The catalogue is passed by value into the
// handlers' captures, so the caller may drop its own pointer.
Api::Api(Runtime& runtime, std::shared_ptr<const rpc::Catalogue> catalogue, Services services)
    : runtime_(runtime), services_(std::move(services)), routes_(route_table(catalogue)) {}

bool Api::own_host(const std::string& host) const {
    return host == "127.0.0.1:" + std::to_string(runtime_.port.load());
}

// Both headers must be present and match. A missing Host is refused here, unlike on the page
// route, because these requests reach the ledger.
bool Api::authorized(const http::Request& request) const {
    const auto token = request.header("X-Tixel-Token");
    const auto host = request.header("Host");
    return token && host && crypto::equal_secret(*token, runtime_.token) && own_host(*host);
}

// An empty result means that no reply is to be sent; it can come from `get` alone, since `post`
// always builds one.
std::optional<http::Reply> Api::handle(http::Request& request) {
    if (request.method() == "GET") return get(request);
    if (request.method() == "POST") return post(request);
    return error_reply(405, "Неподдържан метод на заявката.");
}

http::Reply Api::page() const {
    // Until the Windows setup is done the setup page is served in place of the main one. The file
    // is read anew for each request, so the choice changes as soon as the setup is complete.
    const char* name = runtime_.windows_setup_required() ? "initial_setup_ui.html" : "ui.html";
    std::string html = files::read(runtime_.root / name);
    // The token reaches the browser through the page's own text. The page's scripts have to send
    // it back in a header, since `authorized` doesn't look anywhere else.
    replace_all(html, "__TOKEN__", runtime_.token);
    replace_all(html, "__DESKTOP_PLATFORM__", platform::platform_name(runtime_.system));
    // The page holds the token: no other site may frame it and lead clicks on it.
    return {200,
            "text/html; charset=utf-8",
            std::move(html),
            {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}}};
}

std::optional<http::Reply> Api::get(http::Request& request) {
    const std::string& path = request.target();
    try {
        if (path == "/" || path == "/favicon.ico") {
            // A page of a foreign name rebound to the loopback address must not read the
            // token; a request without any Host is no browser's and is served.
            const auto host = request.header("Host");
            if (host && !own_host(*host)) return error_reply(403, kDenied);
            // The page has no icon; answering the browser's ask keeps refusals out of its log.
            if (path == "/favicon.ico") return http::Reply{204, "image/x-icon", ""};
            return page();
        }
        // From here on the token is required. The check stands before the path comparisons, so an
        // unknown path without a token gets 403 and not 404.
        if (!authorized(request)) return error_reply(403, kDenied);
        if (runtime_.windows_setup_required()) return error_reply(409, kSetupFirst);
        if (path == "/api/local-ready") return json_reply(200, Json{{"ok", true}, {"version", version_list()}});
        if (path == "/api/state") {
            // Opened per request and closed on leaving the block, so no store is shared between
            // requests.
            Store store(runtime_.database(), runtime_.now);
            return json_reply(200, state(store));
        }
        if (path == "/api/export") {
            Store store(runtime_.database(), runtime_.now);
            return json_reply(200, export_import::export_ledger(store));
        }
        if (path == "/api/backup-status") return json_reply(200, runtime_.backups().backup_status());
        if (path == "/api/backup") {
            // Despite being a GET this makes a new backup first and then sends that file's bytes.
            const auto file = runtime_.backups().backup();
            return http::Reply{200, "application/octet-stream", files::read(file)};
        }
        return error_reply(404, kNoPage);
    } catch (const std::exception&) {
        // A GET that fails has no error envelope: the connection closes without a reply.
        return std::nullopt;
    }
}

http::Reply Api::post(http::Request& request) {
    if (!authorized(request)) return error_reply(403, kDenied);
    const std::string& path = request.target();

    const bool windows = runtime_.system == platform::System::Windows;
    // These paths are matched before the setup check below, so on a Windows installation without
    // setup they get their own answer and not the 409.
    if (path == "/api/initial-setup-start" || path == "/api/initial-setup-status" ||
        path == "/api/initial-setup-cancel" || path == "/api/google-setup-prepare") {
        if (!windows) return error_reply(400, "Настройката е достъпна в Windows.");
        return error_reply(400, kUnknown);
    }
    // Exit stays reachable before the setup is done, so the application can still be closed from
    // the setup page.
    if (path != "/api/exit" && runtime_.windows_setup_required()) return error_reply(409, kSetupFirst);
    if (path == "/api/installation-status" || path == "/api/installation-check") {
        if (!windows) return error_reply(400, "Проверката е достъпна в Windows.");
        return error_reply(400, kUnknown);
    }

    try {
        // Opening the store is inside the `try`, so a database that can't be opened also ends in a
        // 400 with its message.
        Store store(runtime_.database(), runtime_.now);
        const auto length = request.content_length();
        // A missing length, zero, or more than `kMaxBody` is refused before the body is read. The
        // same limit is given to `read_body` as well.
        if (!length || *length < 1 || *length > kMaxBody) throw InputError(kBadSize);
        const Json body = json::parse(request.read_body(kMaxBody));
        // Handlers use `contains` and `value` on the body without checking; `value` throws on
        // anything but an object, so arrays and plain values are turned away here.
        if (!body.is_object()) throw InputError("Тялото на заявката трябва да е JSON обект.");

        const PostRoute* route = nullptr;
        // The scan goes on to the end, so if a path were listed twice, the later row would win.
        for (const auto& r : routes_)
            if (r.path == path) route = &r;
        if (!route || !route->handler) throw RuleError(kUnknown);

        // The call holds references to the store and the body, both local to this function. A
        // handler must not pass them to work that continues after it returns.
        RouteCall call{runtime_, services_, store, body};
        Json result = route->handler(call);
        if (result.is_null()) result = Json::object();
        // Fixed and derived steps are joined. This has to come before the result is moved into the
        // envelope below, because `steps_for` reads it.
        unsigned steps = route->steps | (route->steps_for ? route->steps_for(body, result) : 0);

        Json warning = nullptr;
        // Reached only when the handler succeeded, since an exception skips it. A failed action
        // therefore causes no wake, refresh or backup from its steps.
        after(*route, steps, store, warning);
        // A backup warning takes precedence; damaged settings are reported only when the slot is
        // still free.
        if (warning.is_null())
            if (const std::string damaged = store.damaged_settings(); !damaged.empty()) warning = damaged;

        Json envelope = Json::object();
        envelope["ok"] = true;
        envelope["result"] = std::move(result);
        envelope["warning"] = std::move(warning);
        return json_reply(200, envelope);
    } catch (const Json::exception&) {
        return error_reply(400, kBadRequestData);
    } catch (const std::exception& e) {
        return error_reply(400, e.what());
    }
}

// Runs the steps whose flag is set and whose service exists. The action is already done by now, so
// failures of the wake, the backup and the late refresh are held here and don't turn its reply
// into an error.
void Api::after(const PostRoute& route, unsigned steps, Store& store, Json& warning) {
    if ((steps & kTouchRefresh) && services_.touch_refresh) services_.touch_refresh(runtime_);
    if ((steps & kSalesWake) && services_.sales_wake) {
        try {
            services_.sales_wake(runtime_, store);
        } catch (...) {
        }
    }
    // The automatic backup follows the wake, so the file also holds what the wake wrote to the
    // ledger.
    if ((steps & kBackup) && services_.automatic_backup) {
        try {
            services_.automatic_backup(runtime_);
        } catch (const std::exception& e) {
            if (services_.record_backup_error) {
                // Recording the error can fail for the same reason as the backup, such as a full
                // disk. That second failure is dropped, and the warning below is still set.
                try {
                    services_.record_backup_error(runtime_, e.what());
                } catch (...) {
                }
            }
            warning = kBackupWarning;
        }
    }
    // Comes after the backup for routes that use `backup_tra`, so the backup has finished, or
    // failed, before the refresh is asked for.
    if ((steps & kTouchRefreshAfter) && services_.touch_refresh) {
        try {
            services_.touch_refresh(runtime_);
        } catch (...) {
        }
    }
}

}  // namespace mealtix::shell
