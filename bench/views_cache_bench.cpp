// The week views and a sale on the school year's ledger with the cached Google snapshot
// of a school year (10,000 Google sale rows, 2,000 requests, 1,000 refund records), beside
// the same ledger without a snapshot, in the same iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"
#include "shell/app.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {


const std::shared_ptr<const rpc::Catalogue>& catalogue() {
    static const auto methods = shell::rpc_catalogue();
    return methods;
}

Json days_of(int seed) {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d)
        days.push_back(Json{{"lunch", (seed + d) % 4 == 0 ? "Кюфте" : "Обяд"}, {"snack", (seed + d) % 2 == 0}});
    return days;
}

// A shared ledger's year as its snapshot: Google sale rows with the fields a copy carries,
// parents' requests, and refund records, some of them over sales of the open week.
Json year_snapshot(Store& store, const std::string& week) {
    const Json prices = store.config()["prices"];
    Json sales = Json::array();
    for (int i = 0; i < 10000; ++i) {
        sales.push_back(Json{{"id", "gs-" + std::to_string(i)},
                             {"name", "Ученик " + std::to_string(i % 252) + " Годишен"},
                             {"className", "1А"},
                             {"status", i % 40 ? "active" : "cancelled"},
                             {"created", "2026-10-06T07:00:00.123+03:00"},
                             {"employee", "Мария"},
                             {"week", "2026-10-05"},
                             {"days", days_of(i)},
                             {"total", 2290},
                             {"prices", prices},
                             {"allocationOrder", i},
                             {"googleRevision", "rev-" + crypto::uuid4()}});
    }
    Json requests = Json::array();
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "r-" + std::to_string(i);
        requests.push_back(Json{{"student", "Ученик " + std::to_string(i % 252) + " Годишен"},
                                {"className", "1А"},
                                {"coupons", "Понеделник – 05.10.2026 → Обяд + Закуска | Сряда – 07.10.2026 → Специално меню"},
                                {"status", "ВАЛИДНО"},
                                {"totalCoupons", "3"},
                                {"refundAmount", "10,10 €"},
                                {"submittedAt", "05.10.2026 07:00:00"},
                                {"recordState", "COMPLETE"},
                                {"cancelled", false},
                                {"requestId", "google:" + id},
                                {"processed", i % 10 != 0},
                                {"source", "google"},
                                {"submittedAtMs", 1759640000000LL + i},
                                {"remoteId", id},
                                {"row", i + 2}});
    }
    std::vector<std::string> open_week;
    for (const Json& sale : store.sales(std::nullopt, week)) open_week.push_back(sale["id"].get<std::string>());
    Json records = Json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string sale = i < 50 && i < static_cast<int>(open_week.size()) ? open_week[i] : "gs-" + std::to_string(i);
        Json coupons = Json::array();
        for (const char* type : {"Обяд", "Закуска"})
            coupons.push_back(Json{{"saleId", sale}, {"date", week}, {"type", type}, {"dayIndex", 0},
                                   {"cents", std::string(type) == "Обяд" ? 360 : 200},
                                   {"origin", "google"}});
        records.push_back(Json{{"requestId", "r-" + std::to_string(i)},
                               {"student", "Ученик " + std::to_string(i % 252) + " Годишен"},
                               {"className", "1А"},
                               {"coupons", coupons},
                               {"cents", 560},
                               {"paidAt", i % 3 ? "2026-10-08T10:00:00+03:00" : ""},
                               {"paidBy", "Мария"}});
    }
    return Json{{"reportAuthRevision", 3},
                {"reportAuthConfigured", true},
                {"googleWeekStart", week},
                {"reliability", Json{{"pending", Json::array()}}},
                {"requests", requests},
                {"records", records},
                {"sales", sales},
                {"lastSuccess", "2027-06-16T09:00:00+03:00"}};
}

// Two copies of the year ledger, one with the snapshot, each with the idle connection a
// running till keeps, and the pupils of the open week's free half to sell to.
struct Pair {
    YearLedger with, without;
    std::optional<Store> keep_with, keep_without;
    int next_pupil = 0;
    double text_bytes = 0;
};

Pair& pair() {
    static Pair p;
    if (p.keep_with) return p;
    const char* base = std::getenv("MEALTIX_BENCH_FOLDER");
    const std::filesystem::path folder(base ? base : std::filesystem::temp_directory_path().string());
    p.with = year_ledger(folder / "mealtix-bench-cache", 40);
    p.without = year_ledger(folder / "mealtix-bench-no-cache", 40);
    p.keep_with.emplace(p.with.database);
    p.keep_without.emplace(p.without.database);
    const Json snapshot = year_snapshot(*p.keep_with, p.with.active_week);
    p.text_bytes = static_cast<double>(json::storage(snapshot).size());
    google_cache::replace_snapshot(*p.keep_with, snapshot);
    p.next_pupil = p.with.pupils / 2;
    return p;
}

// One call on a connection of its own, as a request makes it.
double timed(const YearLedger& year, const char* method, const Json& args) {
    const auto start = Clock::now();
    Store store(year.database);
    Bridge bridge(store, catalogue());
    benchmark::DoNotOptimize(bridge.call(method, args));
    return milliseconds(start, Clock::now());
}

void BM_ViewWithYearCache(benchmark::State& state, const char* method) {
    Pair& p = pair();
    const bool selling = std::string(method) == "saveSale";
    std::vector<double> with, without;
    for (auto _ : state) {
        const int pupil = p.next_pupil++;
        const auto args = [&](const YearLedger& year) {
            return selling ? Json::array({sale_form(year, pupil)}) : Json::array();
        };
        with.push_back(timed(p.with, method, args(p.with)));
        without.push_back(timed(p.without, method, args(p.without)));
    }
    state.counters["ms_cache"] = median(with);
    state.counters["ms_no_cache"] = median(without);
    state.counters["snapshot_mb"] = p.text_bytes / 1e6;
}

// What a new snapshot costs the first read after it: the whole text parsed once, against
// the read of a snapshot already parsed (the text read and compared).
void BM_SnapshotRead(benchmark::State& state) {
    Pair& p = pair();
    std::vector<double> parse, memo;
    for (auto _ : state) {
        Store store(p.with.database);
        auto start = Clock::now();
        benchmark::DoNotOptimize(google_cache::stored_snapshot(store));
        parse.push_back(milliseconds(start, Clock::now()));
        start = Clock::now();
        benchmark::DoNotOptimize(refund_sources::snapshot(store));
        memo.push_back(milliseconds(start, Clock::now()));
    }
    state.counters["parse_ms"] = median(parse);
    state.counters["seen_ms"] = median(memo);
}

BENCHMARK_CAPTURE(BM_ViewWithYearCache, getBootstrapData, "getBootstrapData")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_ViewWithYearCache, getSales, "getSales")->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_ViewWithYearCache, saveSale, "saveSale")->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace mealtix::bench
