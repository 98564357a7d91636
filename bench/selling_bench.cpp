// Selling and the week views on ledgers of ten weeks, a school year and four school
// years, each sale beside the floor of one durable write transaction on the same ledger
// in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "ledger/sales.hpp"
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


// The ledger sizes side by side, at the same 250 sales a week: ten weeks, a school year
// and four school years.
constexpr int kWeeks[] = {10, 40, 160};

// One ledger of each size, with the connection that a running till keeps idle (so the
// log's index stays shared and a request's connection never has to rebuild it), and the
// pupils of its open week's free half, each sold to once across all benchmarks.
struct Sized {
    YearLedger year;
    std::optional<Store> keeper;
    int next_pupil = 0;
};

Sized& sized(int sales) {
    static std::map<int, Sized> ledgers;
    Sized& s = ledgers[sales];
    if (s.keeper) return s;
    int weeks = 40;
    for (int w : kWeeks)
        if (w * kSalesPerWeek == sales) weeks = w;
    const char* base = std::getenv("MEALTIX_BENCH_FOLDER");
    const std::filesystem::path folder =
        std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
        ("mealtix-bench-" + std::to_string(weeks) + "w");
    s.year = year_ledger(folder, weeks);
    s.keeper.emplace(s.year.database);
    s.next_pupil = s.year.pupils / 2;
    return s;
}

const YearLedger& ledger(const benchmark::State& state) { return sized(static_cast<int>(state.range(0))).year; }

int next_pupil(const benchmark::State& state) { return sized(static_cast<int>(state.range(0))).next_pupil++; }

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
        body["revision"] = 1;
        const std::string text = json::storage(body);
        const auto start = Clock::now();
        store_.db.begin_immediate();
        sales::insert_row(store_, body, text);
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
    const YearLedger& year = ledger(state);
    Store floor_store(year.database);
    {
        Bridge bridge(floor_store, catalogue());  // a receipt to copy the bytes of
        bridge.call("saveSale", Json::array({sale_form(year, next_pupil(state))}));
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
        const Json form = sale_form(year, next_pupil(state));
        const auto start = Clock::now();
        const Json result = sell(year, form);
        const double took = milliseconds(start, Clock::now());
        if (result.value("ok", false) != true) state.SkipWithError("sale not booked");
        sales.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    floors.report(state, sales);
}

// A sale as a request makes it: its own connection, the bridge, the idempotent call.
void BM_SaveSale(benchmark::State& state) {
    sales_beside_floors(state, [](const YearLedger& year, const Json& form) {
        Store store(year.database);
        Bridge bridge(store, catalogue());
        return bridge.call("saveSale", Json::array({form}));
    });
}

// The same sale on a connection that is already open: the bridge's own work.
void BM_SaveSaleOpenConnection(benchmark::State& state) {
    Store store(ledger(state).database);
    sales_beside_floors(state, [&](const YearLedger&, const Json& form) {
        Bridge bridge(store, catalogue());
        return bridge.call("saveSale", Json::array({form}));
    });
}

// Reads after the sales above, so each open week holds a sale for every pupil. Every
// iteration reads all three sizes, in a turning order, so that they see the same state
// of the machine; each size's median and the largest over the smallest are printed.
void BM_Read(benchmark::State& state, const char* method) {
    constexpr std::size_t kSizes = std::size(kWeeks);
    std::vector<const YearLedger*> years;
    for (int weeks : kWeeks) years.push_back(&sized(weeks * kSalesPerWeek).year);
    std::vector<std::vector<double>> reads(kSizes);
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kSizes; ++k) {
            const std::size_t i = (turn + k) % kSizes;
            const auto start = Clock::now();
            {
                Store store(years[i]->database);
                Bridge bridge(store, catalogue());
                benchmark::DoNotOptimize(bridge.call(method, Json::array()));
            }
            reads[i].push_back(milliseconds(start, Clock::now()));
        }
        ++turn;
    }
    for (std::size_t i = 0; i < kSizes; ++i)
        state.counters["ms_" + std::to_string(kWeeks[i] * kSalesPerWeek)] = median(reads[i]);
    state.counters["x_largest"] = median(reads[kSizes - 1]) / median(reads[0]);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int weeks : kWeeks) b->Arg(weeks * kSalesPerWeek);
}

BENCHMARK(BM_SaveSale)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK(BM_SaveSaleOpenConnection)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK_CAPTURE(BM_Read, getBootstrapData, "getBootstrapData")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getKitchenReport, "getKitchenReport")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_Read, getSales, "getSales")->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace mealtix::bench

BENCHMARK_MAIN();
