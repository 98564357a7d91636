#pragma once
// Builds a ledger of school weeks through the till's own sale operations: ~250 pupils,
// 250 sales a week with their events, some of them changed and some cancelled, all made
// on the week's Monday. Forty weeks are a school year of 10,000 sales.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "ledger/store.hpp"

namespace mealtix::bench {

struct YearLedger {
    std::filesystem::path folder;
    std::filesystem::path database;
    std::string active_week;  // the open last week; its second half of pupils has no sale yet
    // A time on the open week's Monday after its sales: "now" for views of today.
    std::chrono::system_clock::time_point today;
    std::vector<std::string> pupil_names;  // by index, with their classes
    std::vector<std::string> pupil_classes;
    int pupils = 0;
    int sales = 0;
};

constexpr int kSalesPerWeek = 250;

// The same ledger of so many weeks, generated once into a template and copied afresh
// into the folder for each run.
YearLedger year_ledger(const std::filesystem::path& folder, int weeks = 40);

YearLedger make_year_ledger(const std::filesystem::path& folder, int pupils = 252, int weeks = 40,
                            int per_week = kSalesPerWeek);

// The school year's ledger and four years of it, copied fresh into folders named
// mealtix-bench-<name>-40 and -160 under MEALTIX_BENCH_FOLDER (else the temporary folder),
// each handed once to prepare; the same pair for every later call with that name.
struct Ledgers {
    YearLedger year, four_years;
};
Ledgers& ledgers_of(const std::string& name, const std::function<void(const YearLedger&)>& prepare = {});

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The page's saveSale form for one pupil of the open week, with a new sale id.
Json sale_form(const YearLedger& year, int pupil);

// One read on a connection of its own, as a request opens it: its milliseconds.
template <class Read>
double timed(const YearLedger& ledger, Read read) {
    const auto start = Clock::now();
    Store store(ledger.database);
    benchmark::DoNotOptimize(read(store));
    return milliseconds(start, Clock::now());
}

}  // namespace mealtix::bench
