// The sync overview on the school year's ledger and on four years, each with a few
// hundred queue rows (transfers in every state, changes of Google sales), read on a
// connection of its own as a request opens it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "google/reserve_transfers.hpp"
#include "google/sync_overview.hpp"
#include "ledger/store.hpp"
#include "shell/restore_checks.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {


constexpr int kTransfers = 400;
constexpr int kChanges = 100;

// Queue rows over the newest sales: transfers pending, in conflict and synced, and
// changes applied and in conflict over some of the synced ones.
void add_queue_rows(const YearLedger& year) {
    Store store(year.database);
    reserve::ensure_tables(store);
    std::vector<std::string> ids;
    auto q = store.db.prepare("SELECT id FROM sales ORDER BY rowid DESC LIMIT ?");
    q.bind(1, kTransfers);
    while (q.step()) ids.push_back(q.text(0));
    store.atomic_write([&] {
        for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
            const char* state = i % 10 == 0 ? "conflict" : i % 3 == 0 ? "pending" : "synced";
            store.db.run(
                "INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) VALUES (?, ?, '{}', ?, ?, '')",
                "mac_t" + std::to_string(i), ids[i], state, std::string(state) == "conflict" ? "Отказано" : "");
            if (i < kChanges)
                store.db.run(
                    "INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                    "VALUES (?, ?, '{}', ?, '', '')",
                    "mac_c" + std::to_string(i), ids[i], i % 4 == 0 ? "conflict" : "applied");
        }
    });
}

Ledgers& ledgers() { return ledgers_of("overview", add_queue_rows); }

double timed(const YearLedger& ledger, const sync_overview::Request& request) {
    const auto start = Clock::now();
    Store store(ledger.database);
    const auto today = ledger.today;
    benchmark::DoNotOptimize(
        sync_overview::snapshot(store, shell::overview_queues(), request, {}, [today] { return today; }));
    return milliseconds(start, Clock::now());
}

// Today's view and the second page of all days, in turn on both ledgers.
void BM_SyncOverview(benchmark::State& state) {
    Ledgers& l = ledgers();
    std::vector<double> today_year, today_four, pages_year, pages_four;
    const sync_overview::Request page{true, sync_overview::kPage, {}};
    for (auto _ : state) {
        today_year.push_back(timed(l.year, {}));
        today_four.push_back(timed(l.four_years, {}));
        pages_year.push_back(timed(l.year, page));
        pages_four.push_back(timed(l.four_years, page));
    }
    state.counters["ms_10000"] = median(today_year);
    state.counters["ms_40000"] = median(today_four);
    state.counters["all_days_ms_10000"] = median(pages_year);
    state.counters["all_days_ms_40000"] = median(pages_four);
}

BENCHMARK(BM_SyncOverview)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
