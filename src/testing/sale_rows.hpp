#pragma once
// Whether the columns derived from the sales' bodies stand for them.
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "ledger/sale_columns.hpp"

namespace mealtix::test_support {

// The ids of the sale rows whose derived columns differ from what their bodies give.
inline std::vector<std::string> sales_out_of_step(sql::Database& db) {
    auto q = db.prepare("SELECT id FROM sales WHERE (" + sale_columns::names() + ") IS NOT (" +
                        sale_columns::values("body") + ") ORDER BY rowid");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
}

// "id|created|monthly_id|untransferred" of every sale row, by id.
inline std::vector<std::string> sale_columns_of(sql::Database& db) {
    auto q = db.prepare(
        "SELECT id || '|' || created || '|' || monthly_id || '|' || untransferred FROM sales ORDER BY id");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
}

}  // namespace mealtix::test_support
