#pragma once
// Columns of `sales` derived from each row's body, for the reads that filter and order
// the years of sales on plain indexes: the creation time's text (`created`), the monthly
// purchase the row is a part of (`monthly_id`, empty when none) and whether it is a local
// sale not yet bound to its Google copy (`untransferred`). The body stays the record:
// these columns are always worked out from it, never taken from an archive.
#include <string>
#include <string_view>
#include <vector>

namespace mealtix::sql {
class Database;
}

namespace mealtix::sale_columns {

// "created", "monthly_id", "untransferred".
const std::vector<std::string>& columns();
// The same, joined by ", ".
const std::string& names();
// Their values worked out from body, an SQL expression (a parameter or the column).
std::string values(std::string_view body);
// "created = ..., monthly_id = ..., untransferred = ..." from body.
std::string assignments(std::string_view body);

// Whether the ledger lacks the columns, their indexes or the values of some row (one
// written by an older till). Two small reads.
bool missing(sql::Database& db);
// Adds what the ledger lacks and fills the rows without values. Inside a write.
void ensure(sql::Database& db);
// Works out every row's values afresh and builds the indexes anew: after a restore
// brought the archive's own. Inside a write.
void refill(sql::Database& db);

}  // namespace mealtix::sale_columns
