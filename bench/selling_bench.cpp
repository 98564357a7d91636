// Selling on a ledger of a whole school year, each operation beside the floor of one
// durable write transaction on the same ledger in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

// Built once, as start-up does.
const std::shared_ptr<const rpc::Catalogue>& catalogue() {
    static const auto methods = shell::rpc_catalogue();
    return methods;
}

using Clock = std::chrono::steady_clock;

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

// Pupils of the open week's free half, each sold to once across all benchmarks.
int next_pupil() {
    static int pupil = ledger().pupils / 2;
    return pupil++;
}

Json sale_form(int pupil) {
    const YearLedger& year = ledger();
    const std::size_t p = static_cast<std::size_t>(pupil % year.pupils);
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"special", d == 2 ? "КФ" : ""}, {"lunch", true}, {"snack", d % 2 == 0}});
    return Json{{"saleId", crypto::uuid4()},
                {"weekStart", year.active_week},
                {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                {"name", year.pupil_names[p]},
                {"classLetter", year.pupil_classes[p]},
                {"days", days},
                {"operatorName", "Каса"}};
}

double milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The two floors, timed in the same iteration as the sale so that all three see the
// same state of the disk and the machine:
// - bare: BEGIN IMMEDIATE, a one-row insert into a table of its own, COMMIT;
// - sale rows: the rows every sale must write (its sale row, its audit event and its
//   receipt, with the bytes of a real sale) in one transaction and nothing else. Each
//   of them lands in its own table and indexes, so this is the least a sale can sync.
class Floors {
public:
    explicit Floors(Store& store) : store_(store) {
        store_.db.gated([&] { store_.db.exec("CREATE TABLE IF NOT EXISTS bench_floor (id INTEGER PRIMARY KEY, at TEXT)"); });
        auto pupils = store_.db.prepare("SELECT id FROM students ORDER BY rowid");
        while (pupils.step()) students_.push_back(pupils.text(0));
        // The bytes of the newest sale booked through the bridge.
        auto receipt = store_.db.prepare(
            "SELECT r.payload, r.result, s.body FROM rpc_operations r JOIN sales s ON s.id = r.id "
            "WHERE r.method = 'saveSale' ORDER BY r.rowid DESC LIMIT 1");
        if (receipt.step()) {
            payload_ = receipt.text(0);
            result_ = receipt.text(1);
            body_ = json::parse(receipt.text(2));
        }
    }

    bool ready() const { return body_.is_object(); }

    void run_bare() {
        const auto start = Clock::now();
        store_.db.begin_immediate();
        store_.db.run("INSERT INTO bench_floor(at) VALUES (?)", store_.stamp());
        store_.db.commit();
        bare_.push_back(milliseconds(start, Clock::now()));
    }

    // Into a past week that no view of the open week reads.
    void run_sale_rows() {
        const std::string id = crypto::uuid4();
        const std::string& student = students_[next_++ % students_.size()];
        Json body = body_;
        body["id"] = id;
        body["student"] = student;
        body["week"] = "2000-01-03";
        const std::string text = json::storage(body);
        const auto start = Clock::now();
        store_.db.begin_immediate();
        store_.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, '2000-01-03', ?, 1)", id,
                      student, text);
        store_.db.run("INSERT INTO events(id, at, employee, kind, target, before, after) "
                      "VALUES (?, ?, 'Каса', 'sale', ?, 'null', ?)",
                      crypto::uuid4(), store_.stamp(), id, text);
        store_.db.run("INSERT INTO rpc_operations(id, method, payload, result) VALUES (?, 'saveSale', ?, ?)", id,
                      payload_, result_);
        store_.db.commit();
        sale_rows_.push_back(milliseconds(start, Clock::now()));
    }

    void report(benchmark::State& state, const std::vector<double>& sales) const {
        const double sale = median(sales);
        state.counters["sale_ms"] = sale;
        state.counters["floor_ms"] = median(bare_);
        state.counters["rows_floor_ms"] = median(sale_rows_);
        state.counters["x_floor"] = sale / median(bare_);
        state.counters["x_rows_floor"] = sale / median(sale_rows_);
    }

private:
    Store& store_;
    std::vector<std::string> students_;
    std::string payload_, result_;
    Json body_;
    std::size_t next_ = 0;
    std::vector<double> bare_, sale_rows_;
};

// Each iteration: both floors, then one sale. Wall times are medians over the run.
template <class Sell>
void sales_beside_floors(benchmark::State& state, Sell sell) {
    keep_ledger_open();
    Store floor_store(ledger().database);
    {
        Bridge bridge(floor_store, catalogue());  // a receipt to copy the bytes of
        bridge.call("saveSale", Json::array({sale_form(next_pupil())}));
    }
    Floors floors(floor_store);
    if (!floors.ready()) {
        state.SkipWithError("no sale to copy");
        return;
    }
    std::vector<double> sales;
    for (auto _ : state) {
        floors.run_bare();
        floors.run_sale_rows();
        const Json form = sale_form(next_pupil());
        const auto start = Clock::now();
        const Json result = sell(form);
        const double took = milliseconds(start, Clock::now());
        if (result.value("ok", false) != true) state.SkipWithError("sale not booked");
        sales.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    floors.report(state, sales);
}

// A sale as a request makes it: its own connection, the bridge, the idempotent call.
void BM_SaveSale(benchmark::State& state) {
    sales_beside_floors(state, [](const Json& form) {
        Store store(ledger().database);
        Bridge bridge(store, catalogue());
        return bridge.call("saveSale", Json::array({form}));
    });
}

// The same sale on a connection that is already open: the bridge's own work.
void BM_SaveSaleOpenConnection(benchmark::State& state) {
    static Store store(ledger().database);
    sales_beside_floors(state, [](const Json& form) {
        Bridge bridge(store, catalogue());
        return bridge.call("saveSale", Json::array({form}));
    });
}

// Reads after the sales above, so the open week holds a sale for every pupil.
void BM_Read(benchmark::State& state, const char* method) {
    keep_ledger_open();
    std::vector<double> reads;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            Store store(ledger().database);
            Bridge bridge(store, catalogue());
            benchmark::DoNotOptimize(bridge.call(method, Json::array()));
        }
        reads.push_back(milliseconds(start, Clock::now()));
    }
    state.counters["median_ms"] = median(reads);
}

BENCHMARK(BM_SaveSale)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK(BM_SaveSaleOpenConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK_CAPTURE(BM_Read, getBootstrapData, "getBootstrapData")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getKitchenReport, "getKitchenReport")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getSales, "getSales")->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace mealtix::bench

BENCHMARK_MAIN();
