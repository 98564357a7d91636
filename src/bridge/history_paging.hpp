#pragma once
// The paged, filtered history of cancelled sales and refund requests that the
// history screen (and the protected "history" report view) reads.
#include <string>

#include "core/json.hpp"

namespace mealtix {
namespace rpc {
struct Context;
}
}

namespace mealtix::history_paging {

inline const char* const kSourceLabel = "Компютър — последно местно копие";

// {ok, entries, total, nextOffset}. data: limit (1 to 100, default 100), offset
// (default 0), name, cls, from, to; a bad limit or offset fails with "Невалидна страница".
Json page(const Json& entries, const Json& data);

// getAppHistoryPage: data as for page, plus tab ("sales" by default, "returns" (also
// "processed"), "closed", "archived"); the page with sourceLabel.
Json history_page(rpc::Context& bridge, const Json& data);

// The unpaged entries of a tab, from an application history (cancelledSales,
// requests, refundBalances) and the cached paper return records.
Json tab_entries(const Json& history, const Json& paper_records, const std::string& tab);

}  // namespace mealtix::history_paging
