// The transfer screen's list on a till that sends its sales: every sale of the past weeks
// delivered and bound to its shared copy, the open week's still unreviewed. The whole list
// (every sale with its history and signature) against the open list the screen asks for,
// on the school year's ledger and on four years, each on a connection of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

// Marks every sale before the open week as delivered and bound, as the import leaves it.
void deliver_past_weeks(const YearLedger& year) {
    Store store(year.database);
    reserve::ensure_tables(store);
    store.atomic_write([&] {
        store.db.run(
            "INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
            "SELECT 'mac_bench_' || id, id, '{}', 'synced', '', '' FROM sales WHERE week <> ?",
            year.active_week);
        store.db.run(
            "UPDATE sales SET body = json_set(body, '$.transferred', json('true'), '$.readOnly', json('true')), "
            "untransferred = 0 WHERE week <> ?",
            year.active_week);
    });
}

Ledgers& ledgers() { return ledgers_of("transfer-list", deliver_past_weeks); }

double list(const YearLedger& ledger, bool open_only, std::size_t& rows) {
    const auto start = Clock::now();
    Store store(ledger.database);
    const Json answer = reserve::candidates(store, open_only);
    rows = answer.size();
    return milliseconds(start, Clock::now());
}

void run(benchmark::State& state, bool open_only) {
    Ledgers& l = ledgers();
    std::vector<double> year, four;
    std::size_t year_rows = 0, four_rows = 0;
    for (auto _ : state) {
        year.push_back(list(l.year, open_only, year_rows));
        four.push_back(list(l.four_years, open_only, four_rows));
    }
    state.counters["rows_10000"] = static_cast<double>(year_rows);
    state.counters["rows_40000"] = static_cast<double>(four_rows);
    state.counters["ms_10000"] = median(year);
    state.counters["ms_40000"] = median(four);
}

void BM_TransferListWhole(benchmark::State& state) { run(state, false); }
void BM_TransferListOpen(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_TransferListWhole)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransferListOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
