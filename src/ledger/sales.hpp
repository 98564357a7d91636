#pragma once
// Weekly sales: saving a new or changed sale with its confirmed money difference,
// cancelling with a confirmed refund, closing the active week, and the guard that
// refuses edits that a return or a transfer depends on.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
namespace refund_sources {
struct Sources;
}
}  // namespace mealtix

namespace mealtix::sales {

// Lunch values of a day, the empty one first.
inline const std::vector<std::string> kLunches = {"", "Обяд", "Пържола", "Кюфте", "Кебапче"};
inline const std::string kSnack = "Закуска";

// Saves a new sale (optional newId) or a change (id, revision, confirmedDelta);
// returns the stored record. Joins an open transaction.
Json save_sale(Store& store, const Json& data);
// Cancels the sale named by id at revision with confirmedDelta = -total.
void cancel(Store& store, const Json& data);
// Closes the active week; the backup hook runs first and its failure is only recorded.
void close_week(Store& store, const std::function<void()>& best_effort_backup = {});

// Exactly five day entries, each a lunch of kLunches and a boolean snack; refuses with
// "Невалидни дни" or "Невалидно меню".
void check_days(const Json& days);
// The sale's coupons in order: (YYYY-MM-DD, menu), the lunch before the snack.
std::vector<std::pair<std::string, std::string>> items(const Json& sale);
// Refuses an edit of a sale that a transfer, a refund or an old processed return names.
void assert_sale_refundable_edit(Store& store, const Json& sale, bool allow_transfer = false);
// The returned-coupon rule of the guard over the refund sources read for it.
void assert_no_returned_coupon(const Json& sale, const refund_sources::Sources& sources);

// The stored record of a sale, or null.
Json find(Store& store, const std::string& id);
// Value equality of records: object members compare by key, whatever their order.
bool same_fields(const Json& a, const Json& b);

// The only writers of a sale row: the derived columns (sale_columns) are written with the
// body, so they always stand for it. insert_row writes id, student, week (the empty text
// when the record has none), body and revision from the record; body is the record's
// storage text when the caller already made it.
void insert_row(Store& store, const Json& record, const std::string& body = {});
// Which columns an update sets from the record besides the body.
struct RowColumns {
    bool student = false;
    bool week = false;
    bool revision = false;
};
// Sets the body of the row of the record's id, and the columns asked; false when there
// is no such row.
bool update_row(Store& store, const Json& record, RowColumns also = {}, const std::string& body = {});

// Copies of the shared ledger's sales (source google-snapshot or google-csv), by id.
struct StoredCopy {
    std::int64_t revision = 0;
    std::string body;  // the stored JSON text
};
std::map<std::string, StoredCopy> copies(Store& store);
// Writes a copy's row (id, student, week or the empty text, body, revision) in place of
// the stored one, so it keeps its position in the list; a new id is inserted. body is
// the record's storage text when the caller already made it.
void write_copy(Store& store, const Json& record, const std::string& body = {});

// Row numbers of the given sales in row order, 0 for the oldest row; ids without a row
// are left out. Reads only the blocks of row ids that hold the given sales.
std::map<std::string, std::int64_t> row_numbers(Store& store, const std::set<std::string>& ids);
// The same for sales whose row ids were read with them (sale id -> row id).
std::map<std::string, std::int64_t> row_numbers(Store& store, const std::map<std::string, std::int64_t>& rowids);

}  // namespace mealtix::sales
