// Importing a school year's copy of the shared ledger (10,000 sale rows, 2,000 parents'
// requests) on the year ledger and the four-year one: the whole import, the time it
// holds the write lock, and the reply time of a sale made while it runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/clock.hpp"
#include "google/snapshot_import.hpp"
#include "google/snapshot_proof.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {


constexpr int kRows = 10000;
constexpr int kRequests = 2000;
constexpr int kWeekCounts[] = {40, 160};
const platform::Env kEnv = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The shared ledger's year: its rows in the forty weeks before the open one (so no
// sale of the open week meets one as a duplicate), priced as the till prices them.
Json google_copy(const YearLedger& year, int round) {
    const Json prices = {{"Обяд", 360}, {"Пържола", 450}, {"Кюфте", 450}, {"Кебапче", 450}, {"Закуска", 200}};
    const char* lunches[] = {"Обяд", "Обяд", "Кюфте", "", "Пържола"};
    const auto open = clock::date(year.active_week);
    Json sales = Json::array();
    for (int i = 0; i < kRows; ++i) {
        Json days = Json::array();
        std::int64_t total = 0;
        for (int d = 0; d < 5; ++d) {
            const std::string lunch = lunches[(i + d) % 5];
            const bool snack = (i + d) % 3 == 0;
            if (!lunch.empty()) total += prices[lunch].get<std::int64_t>();
            if (snack) total += 200;
            days.push_back(Json{{"lunch", lunch}, {"snack", snack}});
        }
        const int pupil = i % year.pupils;
        // Each round a hundred rows change, as a day of the shared ledger's work would.
        const bool changed = round > 0 && i % 100 == round % 100;
        sales.push_back(Json{{"id", "gs-" + std::to_string(i)},
                             {"name", year.pupil_names[pupil]},
                             {"className", year.pupil_classes[pupil]},
                             {"status", "active"},
                             {"created", "2026-09-15T07:30:00.000Z"},
                             {"employee", "Google"},
                             {"week", clock::format_date(clock::add_days(open, -7 * (1 + i % 40)))},
                             {"days", days},
                             {"total", total},
                             {"prices", prices},
                             {"allocationOrder", i},
                             {"googleRevision", "r1-" + std::to_string(changed ? round : 0)}});
    }
    Json requests = Json::array();
    for (int i = 0; i < kRequests; ++i) {
        const int pupil = i % year.pupils;
        requests.push_back(Json{{"student", year.pupil_names[pupil]},
                                {"className", year.pupil_classes[pupil]},
                                {"coupons", "Понеделник – 05.10.2026 → Обяд + Закуска"},
                                {"status", "ВАЛИДНО"},
                                {"totalCoupons", "2"},
                                {"refundAmount", "5,60 €"},
                                {"submittedAt", "2026-10-05T07:00:00Z"},
                                {"processed", i % 2 == 0},
                                {"requestId", "req-" + std::to_string(i)},
                                {"submissionOrigin", Json{{"kind", "form"}}},
                                {"row", i + 2}});
    }
    const std::string digest = snapshot_proof::digest(sales);
    return Json{{"protocol", 3},
                {"exportedAt", clock::utc_stamp(clock::TimePoint{} + std::chrono::hours(500000) +
                                                std::chrono::seconds(round))},
                {"requests", std::move(requests)},
                {"records", Json::array()},
                {"sales", std::move(sales)},
                {"salesSpreadsheetId", "sheet-year"},
                {"salesManifest", Json{{"version", 1},
                                       {"scope", "entire-exported-journal"},
                                       {"sourceId", "sheet-year"},
                                       {"count", kRows},
                                       {"logicalCount", kRows},
                                       {"digest", digest}}},
                {"localSaleChangesVersion", 1},
                {"reserveSalesImportVersion", 1}};
}

// One ledger of each size: copied afresh from its template, with the idle connection a
// running till keeps, and the free pupils of the open week for the sales.
struct Sized {
    int weeks = 0;
    YearLedger year;
    std::optional<Store> keeper;
    int next_pupil = 0;
    int round = 0;

    void fresh() {
        keeper.reset();
        const char* base = std::getenv("MEALTIX_BENCH_FOLDER");
        const auto folder = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                            ("mealtix-import-bench-" + std::to_string(weeks) + "w");
        year = year_ledger(folder, weeks);
        keeper.emplace(year.database);
        next_pupil = year.pupils / 2;
        round = 0;
    }
};

Sized& sized(int weeks) {
    static std::map<int, Sized> ledgers;
    Sized& s = ledgers[weeks];
    if (s.weeks == 0) {
        s.weeks = weeks;
        s.fresh();
    }
    return s;
}

const std::shared_ptr<const rpc::Catalogue>& catalogue() {
    static const auto methods = shell::rpc_catalogue();
    return methods;
}

snapshot_import::ImportTimes import(Sized& s, const Json& copy) {
    Store store(s.year.database);
    snapshot_import::ImportTimes times;
    snapshot_import::import_snapshot(store, copy, kEnv, {}, &times);
    return times;
}

void report(benchmark::State& state, const std::vector<double>& total, const std::vector<double>& locked) {
    state.counters["total_ms"] = median(total);
    state.counters["locked_ms"] = median(locked);
    state.counters["locked_max_ms"] = locked.empty() ? 0 : *std::max_element(locked.begin(), locked.end());
}

// The first copy on a ledger without any: every row becomes a new local copy.
void BM_ImportFirstCopy(benchmark::State& state) {
    Sized& s = sized(static_cast<int>(state.range(0)));
    std::vector<double> total, locked;
    for (auto _ : state) {
        state.PauseTiming();
        s.fresh();
        const Json copy = google_copy(s.year, 0);
        state.ResumeTiming();
        const auto times = import(s, copy);
        state.SetIterationTime(std::chrono::duration<double>(times.total).count());
        total.push_back(ms(times.total));
        locked.push_back(ms(times.locked));
    }
    report(state, total, locked);
}

// The copy of every later cycle: the same year with a hundred rows changed.
void BM_ImportNextCopy(benchmark::State& state) {
    Sized& s = sized(static_cast<int>(state.range(0)));
    s.fresh();
    import(s, google_copy(s.year, s.round++));
    std::vector<double> total, locked;
    for (auto _ : state) {
        state.PauseTiming();
        const Json copy = google_copy(s.year, s.round++);
        state.ResumeTiming();
        const auto times = import(s, copy);
        state.SetIterationTime(std::chrono::duration<double>(times.total).count());
        total.push_back(ms(times.total));
        locked.push_back(ms(times.locked));
    }
    report(state, total, locked);
}

// saveSale as a request makes it, started every 25 ms while a later cycle's import runs
// on its own thread, then five times with the ledger idle.
void BM_SaleBesideImport(benchmark::State& state) {
    Sized& s = sized(static_cast<int>(state.range(0)));
    s.fresh();
    import(s, google_copy(s.year, s.round++));
    auto sell = [&] {
        Store store(s.year.database);
        Bridge bridge(store, catalogue());
        const auto start = Clock::now();
        const Json result = bridge.call("saveSale", Json::array({sale_form(s.year, s.next_pupil++)}));
        const double took = ms(Clock::now() - start);
        if (result.value("ok", false) != true) state.SkipWithError("sale not booked");
        return took;
    };
    std::vector<double> during, idle, locked;
    for (auto _ : state) {
        const Json copy = google_copy(s.year, s.round++);
        std::atomic<bool> done = false;
        snapshot_import::ImportTimes times;
        std::thread worker([&] {
            times = import(s, copy);
            done = true;
        });
        while (!done) {
            during.push_back(sell());
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        worker.join();
        locked.push_back(ms(times.locked));
        for (int i = 0; i < 5; ++i) idle.push_back(sell());
        state.SetIterationTime(std::chrono::duration<double>(times.total).count());
    }
    state.counters["sale_idle_ms"] = median(idle);
    state.counters["sale_during_ms"] = median(during);
    state.counters["sale_during_max_ms"] = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    state.counters["sales_during"] = static_cast<double>(during.size());
    state.counters["locked_ms"] = median(locked);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int weeks : kWeekCounts) b->Arg(weeks);
    b->ArgName("weeks");
}

BENCHMARK(BM_ImportFirstCopy)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ImportNextCopy)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SaleBesideImport)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
}  // namespace mealtix::bench
