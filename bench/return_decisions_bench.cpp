// The reads behind a decision on a shared request, on the school year's ledger and on four
// years: the pupils offered for it and the purchases of its class that can carry it, each
// on a connection of its own as a request opens it. The request asks for three coupons of
// the open week.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "refunds/return_decisions.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

const char* const kRequest = "google:bench-req";

std::string dotted(const std::string& iso) { return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4); }

// The shared request of the first pupil (class "А", as parents write it) in the cache.
void add_request(const YearLedger& year) {
    Store store(year.database);
    google_cache::initialize(store);
    const auto monday = clock::date(year.active_week);
    const std::string mon = dotted(year.active_week);
    const std::string tue = dotted(clock::format_date(clock::add_days(monday, 1)));
    const std::string coupons =
        "Понеделник – " + mon + " → Обяд | Вторник – " + tue + " → Закуска + Специално меню";
    const Json row = {{"requestId", kRequest}, {"remoteId", "bench-req"}, {"student", year.pupil_names[0]},
                      {"className", year.pupil_classes[0]}, {"coupons", coupons}, {"status", "ВАЛИДНО"},
                      {"processed", false}, {"recordState", "SAVED"}, {"submittedAtMs", 1}};
    google_cache::replace_snapshot(store, Json{{"requests", Json::array({row})},
                                               {"records", Json::array()},
                                               {"sales", Json::array()},
                                               {"lastSuccess", "2027-06-14T09:00:00+03:00"},
                                               {"decisionsVersion", 1}});
}

Ledgers& ledgers() { return ledgers_of("decisions", add_request); }

void BM_ReturnDecisionReads(benchmark::State& state) {
    Ledgers& l = ledgers();
    const auto pupils = [](Store& s) { return return_decisions::candidates(s, kRequest); };
    const auto purchases = [](Store& s) { return return_decisions::purchase_candidates(s, kRequest); };
    std::vector<double> pupils_year, pupils_four, purchases_year, purchases_four;
    for (auto _ : state) {
        pupils_year.push_back(timed(l.year, pupils));
        pupils_four.push_back(timed(l.four_years, pupils));
        purchases_year.push_back(timed(l.year, purchases));
        purchases_four.push_back(timed(l.four_years, purchases));
    }
    state.counters["candidates_ms_10000"] = median(pupils_year);
    state.counters["candidates_ms_40000"] = median(pupils_four);
    state.counters["purchases_ms_10000"] = median(purchases_year);
    state.counters["purchases_ms_40000"] = median(purchases_four);
    // The same answer on both: only the open week's sales can carry the request.
    Store year(l.year.database), four(l.four_years.database);
    state.counters["purchases_10000"] = static_cast<double>(purchases(year)["purchases"].size());
    state.counters["purchases_40000"] = static_cast<double>(purchases(four)["purchases"].size());
}

BENCHMARK(BM_ReturnDecisionReads)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
