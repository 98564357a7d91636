// The manual return form's week of bought coupons and a request's checks on the school
// year's ledger and on four years, each with five processed requests a week that no
// refund record covers, read on a connection of its own as a request opens it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "ledger/store.hpp"
#include "refunds/purchase_options.hpp"
#include "year_ledger.hpp"

namespace mealtix::bench {
namespace {

constexpr int kRequestsPerWeek = 5;
constexpr const char* kChecked = "bench-open-request";

std::string pupil_id(Store& store, const std::string& name) {
    auto q = store.db.prepare("SELECT id FROM students WHERE name = ?");
    q.bind(1, name);
    q.step();
    return q.text(0);
}

void insert_request(Store& store, const std::string& id, const std::string& pupil, const std::string& date,
                    const char* status) {
    const Json body = {{"id", id},
                       {"student", pupil},
                       {"items", Json::array({Json{{"date", date}, {"menu", "Обяд"}}})},
                       {"status", status},
                       {"late", false},
                       {"amount", 360},
                       {"created", date + "T12:00:00+02:00"},
                       {"employee", "Генератор"}};
    store.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", id, json::storage(body));
}

// Past weeks' processed requests of the pupils in turn, and one open request of pupil 0
// for the open week's Monday.
void add_requests(const YearLedger& year) {
    Store store(year.database);
    std::vector<std::string> ids;
    for (int p = 0; p < year.pupils; ++p) ids.push_back(pupil_id(store, year.pupil_names[p]));
    store.atomic_write([&] {
        const auto open = clock::date(year.active_week);
        for (int w = 1, n = 0; store.sales(std::nullopt, clock::format_date(clock::add_days(open, -7 * w))).size(); ++w)
            for (int k = 0; k < kRequestsPerWeek; ++k, ++n)
                insert_request(store, "bench-done-" + std::to_string(n), ids[n % ids.size()],
                               clock::format_date(clock::add_days(open, -7 * w + k % 5)), "processed");
        insert_request(store, kChecked, ids[0], year.active_week, "pending");
    });
}

Ledgers& ledgers() { return ledgers_of("options", add_requests); }

Json week_query(const YearLedger& year) {
    return Json{{"from", year.active_week},
                {"to", clock::format_date(clock::add_days(clock::date(year.active_week), 4))},
                {"name", year.pupil_names[0]},
                {"classLetter", year.pupil_classes[0]}};
}

void BM_PurchaseOptions(benchmark::State& state) {
    Ledgers& l = ledgers();
    std::vector<double> options_year, options_four, checks_year, checks_four;
    const auto options = [](const YearLedger& y) {
        return [q = week_query(y)](Store& s) { return purchase_options::options(s, q); };
    };
    const auto checks = [](Store& s) { return purchase_options::request_checks(s, Json(kChecked)); };
    for (auto _ : state) {
        options_year.push_back(timed(l.year, options(l.year)));
        options_four.push_back(timed(l.four_years, options(l.four_years)));
        checks_year.push_back(timed(l.year, checks));
        checks_four.push_back(timed(l.four_years, checks));
    }
    state.counters["options_ms_10000"] = median(options_year);
    state.counters["options_ms_40000"] = median(options_four);
    state.counters["checks_ms_10000"] = median(checks_year);
    state.counters["checks_ms_40000"] = median(checks_four);
}

BENCHMARK(BM_PurchaseOptions)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace mealtix::bench
