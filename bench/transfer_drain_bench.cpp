// A day offline leaves 500 sales waiting for transfer; one drain sends them all to the
// gateway simulator through the till's own road to the gateway. The simulator's share
// (every HTTP round trip, timed at the opener) is taken out of the whole drain, which
// leaves the till's own time per row: its two short transactions, the job's text and
// the reply's checks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "../tests/http/gateway_sim.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "google/apps_script_api.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTransfers = 500;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A synthetic profile with kTransfers sales queued while the gateway was out of reach.
fs::path offline_day() {
    const fs::path dir = fs::temp_directory_path() / ("mealtix-drain-bench-" + crypto::uuid4());
    fs::create_directories(dir);
    files::atomic_replace(dir / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    files::atomic_replace(dir / "google-connection.json", json::ascii(test_support::synthetic_connection()));
    Store s(dir / "tixel.sqlite");
    s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Синтетичен Петров', 1, 'А')");
    const std::string week = clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7));
    s.settings(Json{{"employee", "Мария"}, {"week", week}, {"autoGoogleSales", true}});
    Json days = Json::array();
    for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", i == 1}});
    for (int i = 0; i < kTransfers; ++i) reserve::save_and_queue(s, Json{{"student", "p1"}, {"days", days}});
    return dir;
}

void BM_DrainOfAnOfflineDay(benchmark::State& state) {
    testing::GatewaySim sim;
    sim.control("POST", "config", Json{{"token", apps_script_api::SYNTHETIC_TOKEN}, {"key", "till-key"}});
    double own_total = 0, network_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = offline_day();
        Clock::duration network{};
        apps_script_api::Connection connection;
        connection.root = MEALTIX_RESOURCE_DIR;
        connection.env = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"},
                                              {"MEALTIX_LOCAL_ONLY", "1"},
                                              {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}});
        connection.road.opener = [&network](const http_client::Request& r) {
            const auto start = Clock::now();
            auto response = http_client::send(r);
            network += Clock::now() - start;
            return response;
        };
        Store s(dir / "tixel.sqlite");
        state.ResumeTiming();

        const auto start = Clock::now();
        const auto outcome = reserve::drain(s, [&connection](Store& store, const Json& args) {
            return apps_script_api::remote(store, "submit", args, connection);
        });
        const auto total = Clock::now() - start;

        state.PauseTiming();
        if (outcome.sent != kTransfers) state.SkipWithError("not every transfer was confirmed");
        own_total += ms(total - network);
        network_total += ms(network);
        fs::remove_all(dir);
        sim.reset();
        sim.control("POST", "config", Json{{"token", apps_script_api::SYNTHETIC_TOKEN}, {"key", "till-key"}});
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations()) * kTransfers;
    state.counters["own_ms_per_row"] = own_total / runs;
    state.counters["network_ms_per_row"] = network_total / runs;
}
BENCHMARK(BM_DrainOfAnOfflineDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mealtix::bench
