// Selling on a ledger of a whole school year, each operation beside the floor of one
// durable write transaction on the same ledger in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "ledger/store.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

const YearLedger& ledger() {
    static const YearLedger year = [] {
        const char* folder = std::getenv("MEALTIX_BENCH_FOLDER");
        return year_ledger(folder ? folder : std::filesystem::temp_directory_path() / "mealtix-bench-year");
    }();
    return year;
}

// The running till keeps one idle connection open, so the log's index stays shared
// and a request's connection never has to rebuild it.
void keep_ledger_open() {
    static Store keeper(ledger().database);
}

void BM_FloorWriteTransaction(benchmark::State& state) {
    keep_ledger_open();
    Store store(ledger().database);
    store.db.gated([&] { store.db.exec("CREATE TABLE IF NOT EXISTS bench_floor (id INTEGER PRIMARY KEY, at TEXT)"); });
    for (auto _ : state) {
        store.db.begin_immediate();
        store.db.run("INSERT INTO bench_floor(at) VALUES (?)", store.stamp());
        store.db.commit();
    }
}

Json sale_form(int pupil) {
    const YearLedger& year = ledger();
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"special", d == 2 ? "КФ" : ""}, {"lunch", true}, {"snack", d % 2 == 0}});
    return Json{{"saleId", crypto::uuid4()},
                {"weekStart", year.active_week},
                {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                {"name", year.pupil_names[pupil]},
                {"classLetter", year.pupil_classes[pupil]},
                {"days", days},
                {"operatorName", "Каса"}};
}

// A sale as a request makes it: its own connection, the bridge, the idempotent call.
void BM_SaveSale(benchmark::State& state) {
    keep_ledger_open();
    static int pupil = ledger().pupils / 2;
    for (auto _ : state) {
        Store store(ledger().database);
        Bridge bridge(store);
        const Json result = bridge.call("saveSale", Json::array({sale_form(pupil++)}));
        if (result.value("ok", false) != true) state.SkipWithError("sale not booked");
    }
}

// The same sale on a connection that is already open: the bridge's own work.
void BM_SaveSaleOpenConnection(benchmark::State& state) {
    keep_ledger_open();
    static int pupil = ledger().pupils / 2 + 60;
    Store store(ledger().database);
    for (auto _ : state) {
        Bridge bridge(store);
        const Json result = bridge.call("saveSale", Json::array({sale_form(pupil++)}));
        if (result.value("ok", false) != true) state.SkipWithError("sale not booked");
    }
}

void BM_Read(benchmark::State& state, const char* method) {
    keep_ledger_open();
    for (auto _ : state) {
        Store store(ledger().database);
        Bridge bridge(store);
        benchmark::DoNotOptimize(bridge.call(method, Json::array()));
    }
}

BENCHMARK(BM_FloorWriteTransaction)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SaveSale)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_SaveSaleOpenConnection)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_FloorWriteTransaction)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_Read, getBootstrapData, "getBootstrapData")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getKitchenReport, "getKitchenReport")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getSales, "getSales")->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace mealtix::bench

BENCHMARK_MAIN();
