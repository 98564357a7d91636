// Paper returns on the school year's ledger and on four years: the start-up data with a
// shared registry of a few hundred paper returns in the cached snapshot, and the paper
// preview of a pupil who bought a coupon nearly every week of those years (a local
// registry of as many returns beside it). Each read on a connection of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/paper_returns.hpp"
#include "shell/app.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

constexpr int kRecords = 300;
constexpr const char* kRequest = "paper-bench-request";

const std::shared_ptr<const rpc::Catalogue>& catalogue() {
    static const auto methods = shell::rpc_catalogue();
    return methods;
}

// A paper return of three coupons of the pupil, the first dated in the open week.
Json paper_record(const YearLedger& year, int i) {
    const int p = i % year.pupils;
    Json coupons = Json::array();
    for (int c = 0; c < 3; ++c)
        coupons.push_back(Json{{"date", c == 0 ? year.active_week : "2027-03-0" + std::to_string(c + 1)},
                               {"type", c == 2 ? "Закуска" : "Обяд"},
                               {"cents", c == 2 ? 200 : 360},
                               {"reference", "ab-" + std::to_string(i) + "-" + std::to_string(c)},
                               {"origin", "paper"}});
    return Json{{"requestId", "paper-" + std::to_string(i)},
                {"student", year.pupil_names[p]},
                {"className", year.pupil_classes[p]},
                {"coupons", coupons},
                {"cents", 920},
                {"operator", "Мария"},
                {"reason", "Хартиени купони"},
                {"createdAt", "2027-06-01T10:00:00+03:00"},
                {"processedAt", "2027-06-01T10:00:00+03:00"},
                {"paidAt", i % 2 ? "2027-06-02T10:00:00+03:00" : ""},
                {"paidBy", i % 2 ? "Мария" : ""},
                {"paymentOperationId", ""},
                {"settlement", ""},
                {"cancelled", false},
                {"revision", i % 2 ? 2 : 1},
                {"origin", "paper"}};
}

// The shared registry in the cache (production), the same records in the local tables,
// and one open request of a pupil of the week's free half for the week's five lunches.
void add_paper_returns(const YearLedger& year) {
    Store store(year.database);
    Json records = Json::array();
    for (int i = 0; i < kRecords; ++i) records.push_back(paper_record(year, i));
    google_cache::replace_snapshot(store, Json{{"requests", Json::array()},
                                               {"records", Json::array()},
                                               {"sales", Json::array()},
                                               {"lastSuccess", "2027-06-14T09:00:00+03:00"},
                                               {"commonTestRegistryVersion", 1},
                                               {"registryRevision", kRecords},
                                               {"environment", "production"},
                                               {"paperRecords", records},
                                               {"returnAttemptClosures", Json::array()}});
    const int p = year.pupils - 1;
    auto q = store.db.prepare("SELECT id FROM students WHERE name = ?");
    q.bind(1, year.pupil_names[p]);
    q.step();
    const std::string pupil = q.text(0);
    store.atomic_write([&] {
        store.db.exec("CREATE TABLE IF NOT EXISTS paper_return_records (request_id TEXT PRIMARY KEY, body TEXT NOT NULL)");
        for (const Json& r : records)
            store.db.run("INSERT INTO paper_return_records(request_id, body) VALUES (?, ?)", r["requestId"].get<std::string>(),
                         json::compact_sorted(r));
        Json items = Json::array();
        for (int d = 0; d < 5; ++d)
            items.push_back(Json{{"date", clock::format_date(clock::add_days(clock::date(year.active_week), d))},
                                 {"menu", "Обяд"}});
        store.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", kRequest,
                     json::storage(Json{{"id", kRequest},
                                        {"student", pupil},
                                        {"items", items},
                                        {"status", "pending"},
                                        {"late", false},
                                        {"created", "2027-06-14T10:00:00+03:00"},
                                        {"employee", "Мария"}}));
    });
    files::atomic_replace(year.folder / environment_guard::synthetic_marker, environment_guard::synthetic_marker_text);
}

Ledgers& ledgers() { return ledgers_of("paper", add_paper_returns); }

double bootstrap(const YearLedger& year) {
    const auto start = Clock::now();
    Store store(year.database);
    Bridge bridge(store, catalogue());
    benchmark::DoNotOptimize(bridge.call("getBootstrapData", Json::array()));
    return milliseconds(start, Clock::now());
}

// The local registry's preview (a synthetic profile), as the paper method row runs it.
double preview(const YearLedger& year) {
    static const platform::Env local = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});
    const auto start = Clock::now();
    Store store(year.database);
    const Json seen = paper_returns::call(store, "getPaperReturnPreview", Json::array({kRequest}), {}, local);
    if (seen["coupons"].size() != 5) std::abort();
    return milliseconds(start, Clock::now());
}

void BM_PaperReturnReads(benchmark::State& state) {
    Ledgers& l = ledgers();
    std::vector<double> boot_year, boot_four, preview_year, preview_four;
    for (auto _ : state) {
        boot_year.push_back(bootstrap(l.year));
        boot_four.push_back(bootstrap(l.four_years));
        preview_year.push_back(preview(l.year));
        preview_four.push_back(preview(l.four_years));
    }
    state.counters["bootstrap_ms_10000"] = median(boot_year);
    state.counters["bootstrap_ms_40000"] = median(boot_four);
    state.counters["preview_ms_10000"] = median(preview_year);
    state.counters["preview_ms_40000"] = median(preview_four);
}

BENCHMARK(BM_PaperReturnReads)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace mealtix::bench
