// The reads that judge transfer exclusions, on the school year's ledger and on four
// years after the owner excluded every cancelled sale that was never sent (250 and 1,000):
// the transfer list (/api/reserve-transfers) and the sync overview, whose device
// operations and untransferred count ask each exclusion whether it still holds. Each is
// read on a connection of its own, as a request opens it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "google/google_cache.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sync_overview.hpp"
#include "google/transfer_exclusions.hpp"
#include "ledger/store.hpp"
#include "refunds/recovery_operations.hpp"
#include "shell/restore_checks.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

// Excludes every cancelled sale of the ledger through the till's own rule, in one transaction.
int exclude_cancelled(const YearLedger& year) {
    Store store(year.database);
    transfer_exclusions::initialize(store);
    std::vector<std::string> ids;
    auto q = store.db.prepare("SELECT id FROM sales WHERE json_extract(body, '$.status') = 'cancelled' ORDER BY rowid");
    while (q.step()) ids.push_back(q.text(0));
    store.atomic_write([&] {
        int n = 0;
        for (const std::string& id : ids) {
            Json sale;
            auto s = store.db.prepare("SELECT body FROM sales WHERE id = ?");
            s.bind(1, id);
            if (s.step()) sale = json::parse(s.text(0));
            transfer_exclusions::exclude(store, Json{{"saleId", id},
                                                     {"signature", transfer_exclusions::signature(store, sale)},
                                                     {"operator", "Мария"},
                                                     {"operationId", "exclude-bench-" + std::to_string(n++)}});
        }
    });
    return static_cast<int>(ids.size());
}

struct Ledgers {
    YearLedger year, four_years;
    int year_excluded = 0, four_excluded = 0;
};

Ledgers& ledgers() {
    static std::optional<Ledgers> l;
    if (l) return *l;
    const char* base = std::getenv("MEALTIX_BENCH_FOLDER");
    const std::filesystem::path folder(base ? base : std::filesystem::temp_directory_path().string());
    l.emplace(Ledgers{year_ledger(folder / "mealtix-bench-exclusions-40", 40),
                      year_ledger(folder / "mealtix-bench-exclusions-160", 160)});
    l->year_excluded = exclude_cancelled(l->year);
    l->four_excluded = exclude_cancelled(l->four_years);
    return *l;
}

double overview(const YearLedger& ledger) {
    const auto start = Clock::now();
    Store store(ledger.database);
    const auto today = ledger.today;
    benchmark::DoNotOptimize(sync_overview::snapshot(store, shell::overview_queues(), {}, {}, [today] { return today; }));
    return milliseconds(start, Clock::now());
}

double transfer_list(const YearLedger& ledger) {
    const auto start = Clock::now();
    Store store(ledger.database);
    benchmark::DoNotOptimize(reserve::candidates(store));
    return milliseconds(start, Clock::now());
}

void BM_OverviewWithExclusions(benchmark::State& state) {
    Ledgers& l = ledgers();
    std::vector<double> year, four;
    for (auto _ : state) {
        year.push_back(overview(l.year));
        four.push_back(overview(l.four_years));
    }
    state.counters["excluded_10000"] = l.year_excluded;
    state.counters["excluded_40000"] = l.four_excluded;
    state.counters["ms_10000"] = median(year);
    state.counters["ms_40000"] = median(four);
}

void BM_TransferListWithExclusions(benchmark::State& state) {
    Ledgers& l = ledgers();
    std::vector<double> year, four;
    for (auto _ : state) {
        year.push_back(transfer_list(l.year));
        four.push_back(transfer_list(l.four_years));
    }
    state.counters["ms_10000"] = median(year);
    state.counters["ms_40000"] = median(four);
}

// A ledger whose every sale was sent (each transfer's payload holds its sale and history,
// as a real one does), with the newest one refused: its sale id.
std::string all_sent(const YearLedger& year) {
    Store store(year.database);
    reserve::ensure_tables(store);
    recovery_operations::initialize(store);
    google_cache::replace_snapshot(store, Json{{"sales", Json::array()}, {"transferRetirementVersion", 1}});
    std::string last;
    store.atomic_write([&] {
        auto q = store.db.prepare("SELECT id, body FROM sales ORDER BY rowid");
        int n = 0;
        while (q.step()) {
            last = q.text(0);
            const Json sale = json::parse(q.text(1));
            const Json job{{"action", "importReserve"}, {"sale", sale}, {"events", reserve::sale_history(store, last)}};
            store.db.run("INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) VALUES (?, ?, ?, 'synced', '', '')",
                         "mac_b" + std::to_string(n++), last, json::sorted(job));
        }
        store.db.run("UPDATE reserve_transfers SET state = 'conflict' WHERE sale_id = ?", last);
    });
    return last;
}

// One retirement request, rolled back so that each run asks afresh.
double retire_request(const YearLedger& ledger, const std::string& sale_id) {
    const auto start = Clock::now();
    Store store(ledger.database);
    store.db.exec("BEGIN IMMEDIATE");
    benchmark::DoNotOptimize(recovery_operations::submit(
        store, Json{{"operationId", "retire-bench-0001"}, {"saleId", sale_id}, {"operator", "Мария"}, {"note", "Отказана"}}));
    store.db.exec("ROLLBACK");
    return milliseconds(start, Clock::now());
}

void BM_RetirementRequestAmongSentSales(benchmark::State& state) {
    Ledgers& l = ledgers();
    static const std::string year_sale = all_sent(l.year), four_sale = all_sent(l.four_years);
    std::vector<double> year, four;
    for (auto _ : state) {
        year.push_back(retire_request(l.year, year_sale));
        four.push_back(retire_request(l.four_years, four_sale));
    }
    state.counters["ms_10000"] = median(year);
    state.counters["ms_40000"] = median(four);
}

BENCHMARK(BM_OverviewWithExclusions)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TransferListWithExclusions)->Unit(benchmark::kMillisecond)->Iterations(5);
// Last: it sends every sale of the two ledgers.
BENCHMARK(BM_RetirementRequestAmongSentSales)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
