/*
 * Carries paper-return methods to the gateway through the caller's Remote and keeps the registry
 * part of the stored snapshot in step with the answers. A call passes the profile and method
 * checks first, then its path splits: the ledger read turns a RuleError from the exchange into an
 * answer built from the cache, while for the other methods that error reaches the caller. Both
 * paths meet in update_cache, which validates a registry before merging it. The kitchen summary
 * and the refund notice take the cache as a Json argument, use neither store nor gateway, and
 * share the check in cached_registry.
 */
#include "refunds/common_test_client.hpp"

#include <map>
#include <optional>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "google/snapshot_validation.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/paper_return_state.hpp"
#include "refunds/paper_returns.hpp"

namespace mealtix::common_test_client {

namespace {

using json::member;
using json::text_of;

// The snapshot members that from_cache copies into its answer under their own names; those the
// snapshot lacks are left out.
const char* const kRegistryMembers[] = {"commonTestRegistryVersion", "registryRevision", "environment",
                                        "paperRecords", "returnAttemptClosures"};
// The closed list of coupon types: kitchen_summary writes a number for each of them on every
// counted day, and a coupon of another type makes the whole summary unavailable.
const char* const kKitchenTypes[] = {"Обяд", "Пържола", "Кюфте", "Кебапче", "Закуска", "Специално меню"};

// The same answer for a missing, invalid or doubtful cache; it carries no reason.
Json unavailable() { return Json{{"version", 1}, {"available", false}}; }

// Anything but an array reads as an empty list, so callers can loop without a check. The result is
// a reference into object or to the static list, so object must outlive its use.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

// The arguments as the gateway knows them: request ids without the "google:" prefix.
Json shared_args(const Json& args) {
    // Only the first argument can carry the request id, either as the text itself or as the
    // requestId of an object: "google:g-1" goes out as "g-1". The ledger read may come with no
    // arguments, hence the tests for an empty list.
    Json out = args.is_array() ? args : Json::array();
    if (!out.empty() && out[0].is_string()) out[0] = paper_return_state::key_of(out[0].get<std::string>());
    if (!out.empty() && out[0].is_object() && out[0].contains("requestId") && out[0]["requestId"].is_string())
        out[0]["requestId"] = paper_return_state::key_of(out[0]["requestId"].get<std::string>());
    return out;
}

// Runs before an answer's revision or contents are used, so that a registry of another environment
// does not get into the cache.
void check_environment(const Json& answer, const platform::Env& env) {
    if (member(answer, "environment") != environment_guard::expected_registry_environment(env))
        throw RuleError("Непотвърдена TEST среда.");
}

// Must run before update_cache, which reads the revision as an integer without looking at its
// type. A revision sent as the text "9" is refused here.
void check_revision(const Json& answer) {
    if (!member(answer, "registryRevision").is_number_integer())
        throw RuleError("Непотвърдена ревизия на TEST операцията.");
}

// nullopt means that the cached snapshot has no integer revision yet; update_cache then accepts
// whatever revision the answer brings.
std::optional<std::int64_t> cached_revision(const Json& snapshot) {
    const Json& r = member(snapshot, "registryRevision");
    if (!r.is_number_integer()) return std::nullopt;
    return r.get<std::int64_t>();
}

// The list with the entry put in place of the one of the same request.
Json replaced(const Json& list, const Json& entry) {
    // Order is kept: with g-1 and g-2 in the list, a new g-1 takes the first place, while a g-3
    // goes to the end.
    Json out = Json::array();
    bool placed = false;
    const std::string key = text_of(entry, "requestId");
    for (const Json& item : list) {
        if (text_of(item, "requestId") == key) {
            out.push_back(entry);
            placed = true;
        } else {
            out.push_back(item);
        }
    }
    if (!placed) out.push_back(entry);
    return out;
}

// Moves the cached registry forward to the answer's revision; a lower revision, or no
// cached snapshot to carry it, leaves the cache as it is.
void update_cache(Store& store, const Json& answer, bool mutation, const platform::Env& env) {
    const std::int64_t revision = answer["registryRevision"].get<std::int64_t>();
    // The revision is compared and the snapshot replaced inside one atomic write, so the
    // comparison is made against the snapshot that gets replaced. A RuleError from the validation
    // leaves before replace_snapshot is reached.
    store.atomic_write([&] {
        auto snapshot = google_cache::stored_snapshot(store);
        if (!snapshot || !snapshot->is_object()) return;
        const auto old = cached_revision(*snapshot);
        // An equal revision passes: with 5 cached, an answer of 5 is written again and one of 4 is
        // dropped.
        if (old && revision < *old) return;
        Json registry;
        if (!mutation) {
            // A ledger read brings the whole registry, so the answer itself is what gets
            // validated.
            registry = snapshot_validation::validate_snapshot(answer, env);
        } else {
            // A mutation's answer brings at most one record and one receipt, so a full registry is
            // put together from the cached lists with these placed in them. It is then validated
            // as a whole, like one that was read.
            Json candidate = Json::object();
            candidate["commonTestRegistryVersion"] = 1;
            candidate["registryRevision"] = revision;
            candidate["environment"] = answer["environment"];
            Json records = list_of(*snapshot, "paperRecords");
            Json closures = list_of(*snapshot, "returnAttemptClosures");
            if (member(answer, "record").is_object()) records = replaced(records, answer["record"]);
            if (member(answer, "receipt").is_object()) closures = replaced(closures, answer["receipt"]);
            candidate["paperRecords"] = std::move(records);
            candidate["returnAttemptClosures"] = std::move(closures);
            registry = snapshot_validation::validate_snapshot(candidate, env);
        }
        // Merged member by member, so whatever the validated registry does not carry keeps its
        // cached value.
        for (const auto& [key, value] : registry.items()) (*snapshot)[key] = value;
        google_cache::replace_snapshot(store, *snapshot);
    });
}

// With no snapshot stored this still answers ok, with an empty records list; the caller learns of
// the failure from the warning and the readOnly and fromCache marks.
Json from_cache(Store& store, const std::string& warning) {
    const Json snapshot = google_cache::stored_snapshot(store).value_or(Json::object());
    Json out = Json::object();
    out["ok"] = true;
    for (const char* key : kRegistryMembers)
        if (snapshot.is_object() && snapshot.contains(key)) out[key] = snapshot[key];
    out["records"] = list_of(snapshot, "paperRecords");
    out["readOnly"] = true;
    out["fromCache"] = true;
    out["lastSuccess"] = text_of(snapshot, "lastSuccess");
    out["warning"] = warning;
    return out;
}

// A valid cached registry and an ISO time of the last good read; nullopt otherwise.
std::optional<Json> cached_registry(const Json& cache, const platform::Env& env) {
    try {
        const Json registry = snapshot_validation::validate_snapshot(cache, env);
        // An empty result means there is no shared registry here, which must not pass for a ledger
        // without returns.
        if (registry.empty()) return std::nullopt;
        const std::string last = text_of(cache, "lastSuccess");
        // Nineteen characters cover a time such as 2026-03-04T09:00:00, with the T at index 10.
        // The date parse that follows is called only for its RuleError; its result is dropped.
        if (last.size() < 19 || last[10] != 'T') return std::nullopt;
        clock::date(last.substr(0, 10));
        return registry;
    } catch (const RuleError&) {
        return std::nullopt;
    }
}

// Formatting the parsed date must give back the same text. Otherwise two spellings of one day
// could become two keys in the counts, and comparing dates as text would not follow the calendar.
bool canonical_date(const std::string& text) {
    try {
        return clock::format_date(clock::date(text)) == text;
    } catch (const RuleError&) {
        return false;
    }
}

}  // namespace

Json call(Store& store, const std::string& method, const Json& args, const Remote& remote,
          const std::filesystem::path& root, const platform::Env& env) {
    // Comes first, so a profile that is refused neither has its configuration read nor sends
    // anything.
    environment_guard::assert_profile(store.path, root, env);
    if (!paper_returns::is_paper_method(method)) throw RuleError("Непознат TEST метод.");
    const Json config = store.config();
    Json job = Json::object();
    job["method"] = method;
    job["args"] = shared_args(args);
    job["deviceId"] = text_of(config, "device");
    job["tillName"] = text_of(config, "tillName");
    const Json action_args = Json{{"job", job}};

    if (method == "getPaperReturnLedger") {
        const std::string expected =
            environment_guard::expected_registry_environment(env) == "common-test" ? "test" : "production";
        // Stands outside the try, so a connection to the wrong target is an error for the caller
        // and is not covered up by a cached answer.
        environment_guard::assert_target(connection_file::credentials(store), expected,
                                         environment_guard::registry(root));
        Json answer;
        try {
            // Thrown inside the try on purpose: a till without a remote gets the cached ledger,
            // with this text as the warning. A registry that fails validation in update_cache ends
            // the same way.
            if (!remote) throw RuleError("Връзката с Google е изключена.");
            answer = remote(action_args);
            check_environment(answer, env);
            check_revision(answer);
            update_cache(store, answer, false, env);
        } catch (const RuleError& e) {
            return from_cache(store, e.what());
        }
        return answer;
    }

    // A mutation has no cached substitute, so here the same refusal goes to the caller.
    if (!remote) throw RuleError("Връзката с Google е изключена.");
    const Json answer = remote(action_args);
    check_environment(answer, env);
    // An answer that was not applied needs no revision and leaves the cache alone; it is handed
    // back with whatever reason it gives.
    if (json::is_true(answer, "applied")) {
        check_revision(answer);
        try {
            update_cache(store, answer, true, env);
        } catch (const RuleError&) {
            // The gateway applied it; a registry that does not check out stays uncached
            // until the next snapshot brings the gateway's own copy.
        }
    }
    return answer;
}

Json kitchen_summary(const Json& cache, const std::string& week, const platform::Env& env) {
    const auto registry = cached_registry(cache, env);
    if (!registry) return unavailable();
    std::map<std::string, std::map<std::string, std::int64_t>> by_date;
    Json rows = Json::array();
    // Doubt has two levels below: a bad coupon makes the whole summary unavailable, while a
    // missing student or class name only drops the details and keeps the counts.
    bool details = !week.empty();
    std::string friday;
    if (details) {
        try {
            // Monday plus four days: 2026-03-02 gives 2026-03-06.
            friday = clock::format_date(clock::add_days(clock::date(week), 4));
        } catch (const RuleError&) {
            details = false;
        }
    }
    const std::set<std::string> types(std::begin(kKitchenTypes), std::end(kKitchenTypes));
    for (const Json& record : (*registry)["paperRecords"]) {
        // Skipped before the checks, so a cancelled return neither counts nor makes the summary
        // unavailable.
        if (json::is_true(record, "cancelled")) continue;
        if (text_of(record, "student").empty() || text_of(record, "className").empty()) details = false;
        // Starts empty for each return, so a repeated reference is looked for among the coupons of
        // one return.
        std::set<std::string> references;
        for (const Json& coupon : list_of(record, "coupons")) {
            const std::string date = text_of(coupon, "date");
            const std::string type = text_of(coupon, "type");
            if (!canonical_date(date) || !types.count(type) || !references.insert(text_of(coupon, "reference")).second)
                return unavailable();
            // Counts cover all dates in the registry; only the rows below are limited to the week.
            ++by_date[date][type];
            // Dates written as YYYY-MM-DD sort as text in calendar order, so plain comparison is
            // enough.
            if (details && date >= week && date <= friday)
                rows.push_back(Json{{"requestId", text_of(record, "requestId")},
                                    {"student", text_of(record, "student")},
                                    {"className", text_of(record, "className")},
                                    {"reference", text_of(coupon, "reference")},
                                    {"date", date},
                                    {"type", type}});
        }
    }
    Json counts = Json::object();
    for (const auto& [date, per_type] : by_date) {
        Json day = Json::object();
        // Types without coupons get an explicit 0, so each listed day has the same members.
        for (const char* type : kKitchenTypes) {
            const auto found = per_type.find(type);
            day[type] = found == per_type.end() ? 0 : found->second;
        }
        counts[date] = std::move(day);
    }
    Json out = Json::object();
    out["version"] = 1;
    out["available"] = true;
    out["fromCache"] = true;
    out["asOf"] = text_of(cache, "lastSuccess");
    out["byDate"] = std::move(counts);
    // Null when details were dropped, which also discards rows gathered before the doubt arose.
    out["details"] = details ? Json{{"version", 1}, {"weekStart", week}, {"rows", std::move(rows)}} : Json();
    return out;
}

Json refund_notice(const Json& cache, const platform::Env& env) {
    const auto registry = cached_registry(cache, env);
    if (!registry) return unavailable();
    Json out = Json::object();
    out["version"] = 1;
    out["available"] = true;
    out["fromCache"] = true;
    out["asOf"] = text_of(cache, "lastSuccess");
    // Revision and records come from the validated registry, not from the raw cache.
    out["revision"] = (*registry)["registryRevision"];
    out["records"] = (*registry)["paperRecords"];
    return out;
}

}  // namespace mealtix::common_test_client
