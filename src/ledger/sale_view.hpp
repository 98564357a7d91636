#pragma once
// Sales in the page's shape: euro texts, weekday names, returned coupons, the
// transfer and change state, the change history and where each sale was made.
#include <cstdint>
#include <map>
#include <string>

#include "core/json.hpp"

namespace mealtix {
class Store;
namespace refund_sources {
struct Sources;
}
}  // namespace mealtix

namespace mealtix::sale_view {

inline const char* const kDayNames[5] = {"Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък"};

// Computed once per view and shared by all of its sales.
struct Context {
    // Google identity -> "dayIndex|type" -> the returned coupon.
    std::map<std::string, std::map<std::string, Json>> units;
    std::map<std::string, Json> histories;          // sale id -> change entries
    std::map<std::string, std::string> original_employees;
    std::map<std::string, Json> google_changes;     // sale id -> {id, state, error}
    std::map<std::string, Json> followups;          // sale id -> {id, state, error}
    std::map<std::string, std::string> transfers;   // sale id -> transfer state
    std::map<std::string, std::int64_t> rows;       // sale id -> row number in sales
    std::string device;                             // this till's identity and name, for origins
    std::string till_name;
};

// The whole ledger's context, or only what the given sales need (a view of one week
// reads the history of its own sales instead of every change of the school year).
Context sale_context(Store& store);
Context sale_context(Store& store, const Json& sales);
// The same for sales read with their row ids (sale id -> row id), which spares looking
// each one up again; with the refund sources when the caller already read them.
Context sale_context(Store& store, const Json& sales, const std::map<std::string, std::int64_t>& rowids,
                     const refund_sources::Sources* sources = nullptr);
// A context with only the returned coupons, for reads that need nothing else.
Context units_context(Store& store);
Context units_context(const refund_sources::Sources& sources);
// The sale's row number in sales: 0 for the oldest row (rowid order), -1 when absent.
std::int64_t row_number(Store& store, const std::string& id);
// The Google identity of a sale: remoteId, else id.
std::string google_id(const Json& sale);
// True when the coupon (day index, type) of the sale was returned.
bool returned(const Context& context, const Json& sale, int day, const std::string& type);
// The sale in the page's shape.
Json sale(Store& store, const Json& record, const Context& context);
// Milliseconds since the epoch of an ISO text (naive = local time), 0 when unreadable.
std::int64_t epoch_ms(const Json& text);

// Where a sale was made: {kind, key, [deviceId], name}.
Json project(Store& store, const Json& record);
Json project(const std::string& device, const std::string& till_name, const Json& record);

}  // namespace mealtix::sale_view
