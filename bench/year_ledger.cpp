/*
 * Builds synthetic canteen ledgers and gives the benchmarks working copies of them. A full ledger
 * is generated once by making, correcting and cancelling sales through the ledger's own calls,
 * then kept in the temporary directory as a template with a JSON description beside it. Later
 * requests copy that template's database into the folder asked for, so a benchmark writes to its
 * copy and leaves the template as generated. Pairs of 40 and 160 weeks are prepared once per name
 * and shared for the rest of the process. The pupil lists and open week carried in YearLedger are
 * what further sale forms are built from.
 */
#include "year_ledger.hpp"

#include <cstdlib>
#include <map>
#include <random>

#include "bridge/bridge.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::bench {

namespace fs = std::filesystem;

// Whatever the folder held is deleted first, including the description year_ledger keeps there.
// That description is written again only after this returns, so an interrupted build is not taken
// for a finished template.
YearLedger make_year_ledger(const fs::path& folder, int pupils, int weeks, int per_week) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    YearLedger out;
    out.folder = folder;
    out.database = folder / "tixel.sqlite";
    out.pupils = pupils;

    // Each sale is made on its week's Monday, a few a minute from 07:30, as a canteen sells
    // the week's coupons; the clock follows the sale being made.
    clock::TimePoint at = clock::system_now();
    // The store reads the time through a reference to `at`, so moving `at` dates the next sale; it
    // is declared before the store because it has to outlive it.
    Store store(out.database, [&at] { return at; });
    store.settings(Json{{"employee", "Генератор"}, {"second", true}, {"tillName", "Каса 1"}});
    const std::vector<std::string> classes = {"А", "Б", "В", "Г", "Д"};
    // A fixed seed repeats the same lunches and snacks on each build, while pupil and sale ids
    // still differ.
    std::mt19937 random(20261218);
    std::vector<std::string> ids;
    store.atomic_write([&] {
        for (int i = 0; i < pupils; ++i) {
            const std::string id = crypto::hex(crypto::random_bytes(16));
            const int grade = i % 9 < 5 ? 1 : 2;
            // Nine classes in rotation, five in grade 1 and four in grade 2: pupil 7 gives 7 % 9 =
            // 7, so grade 2 and letter index 2, stored in the list as "2В".
            const std::string letter = classes[grade == 1 ? i % 9 : i % 9 - 5];
            const std::string name = "Ученик " + std::to_string(i) + " Годишен";
            store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id, name, grade,
                         letter);
            out.pupil_names.push_back(name);
            out.pupil_classes.push_back(grade == 1 ? letter : "2" + letter);
            ids.push_back(id);
        }
    });

    // Every size ends in the same open week; a larger ledger reaches further back.
    const auto first = clock::add_days(clock::monday_of(clock::date("2027-06-14")), -7 * (weeks - 1));
    store.atomic_write([&] {
        for (int w = 0; w < weeks; ++w) {
            const bool last = w == weeks - 1;
            const std::string week = clock::format_date(clock::add_days(first, 7 * w));
            // The sales below name no week themselves, so the setting has to move before the first
            // of them is saved.
            store.db.run("UPDATE settings SET value = ? WHERE key = 'week'", json::storage(Json(week)));
            // The open last week has one sale for each pupil of the first half; the
            // benchmarks sell to the second half, which fills the week as a real one.
            const int count = last ? pupils / 2 : per_week;
            if (last) out.sales = per_week * (weeks - 1) + count;
            const auto monday = std::chrono::local_days{clock::add_days(first, 7 * w)};
            for (int n = 0; n < count; ++n) {
                // Sale n falls 80 seconds after the one before: with 126 sales in the open week
                // the last, n = 125, is made at 10:16:40.
                at = clock::from_sofia(std::chrono::local_time<std::chrono::microseconds>(monday) +
                                       std::chrono::minutes(7 * 60 + 30) + std::chrono::seconds(80 * n));
                Json days = Json::array();
                for (int d = 0; d < 5; ++d) {
                    const int pick = static_cast<int>(random() % 7);
                    days.push_back(Json{{"lunch", pick < 5 ? sales::kLunches[pick % 5] : std::string("Обяд")},
                                        {"snack", random() % 2 == 0}});
                }
                // Set after the random picks, so each sale holds at least a Monday lunch.
                days[0]["lunch"] = "Обяд";
                // Closed weeks carry on round the pupil list where the week before stopped: at 250
                // a week, sale 5 of the second week goes to pupil 255 % 252 = 3. The open week
                // gives pupil n one sale.
                const std::size_t pupil = last ? static_cast<std::size_t>(n) : (w * per_week + n) % ids.size();
                Json sale = sales::save_sale(store, Json{{"student", ids[pupil]},
                                                         {"days", days},
                                                         {"newId", crypto::uuid4()}});
                // Each 25th sale is corrected by flipping Tuesday's snack, with the revision just
                // returned and the matching change of 200 cents up or down. No corrected sale is
                // also cancelled below: multiples of 25 divide by 5, while 7, 47, 87 do not.
                if (n % 25 == 0) {
                    const bool snack = !days[1]["snack"].get<bool>();
                    days[1]["snack"] = snack;
                    sale = sales::save_sale(store, Json{{"id", sale["id"]}, {"student", sale["student"]},
                                                        {"days", days}, {"revision", sale["revision"]},
                                                        {"confirmedDelta", snack ? 200 : -200}});
                }
                if (n % 40 == 7)
                    sales::cancel(store, Json{{"id", sale["id"]}, {"revision", sale["revision"]},
                                              {"confirmedDelta", -sale["total"].get<std::int64_t>()}});
            }
            if (!last) store.db.run("INSERT INTO closed(week) VALUES (?)", week);
            out.active_week = week;
        }
    });
    // year_ledger copies the database file alone, so what is still in the write-ahead log must be
    // moved into it first.
    store.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return out;
}

// The index wraps, so a caller may simply count upwards: from 126 of 252 pupils it meets 126
// without a generated sale in the open week, then returns to pupil 0. A new saleId makes each form
// a separate sale.
Json sale_form(const YearLedger& year, int pupil) {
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

YearLedger year_ledger(const fs::path& folder, int weeks) {
    const fs::path cache = fs::temp_directory_path() / ("mealtix-bench-template-" + std::to_string(weeks) + "w");
    const fs::path template_db = cache / "tixel.sqlite";
    YearLedger year;
    const fs::path description = cache / "year.json";
    // A template of an older generator is made again.
    constexpr int kGenerator = 6;
    const Json d = fs::exists(template_db) && fs::exists(description) ? json::parse_or_null(files::read(description))
                                                                       : Json();
    // A missing or unreadable description fails this test as well and leads to a rebuild. A change
    // in make_year_ledger reaches the benchmarks only when kGenerator changes too.
    if (d.is_object() && d.value("generator", 0) == kGenerator) {
        year.active_week = d["week"];
        for (const auto& n : d["names"]) year.pupil_names.push_back(n);
        for (const auto& c : d["classes"]) year.pupil_classes.push_back(c);
        year.pupils = static_cast<int>(year.pupil_names.size());
        year.sales = d["sales"];
    } else {
        year = make_year_ledger(cache, 252, weeks);
        files::atomic_replace(description, json::storage(Json{{"week", year.active_week},
                                                              {"names", year.pupil_names},
                                                              {"classes", year.pupil_classes},
                                                              {"sales", year.sales},
                                                              {"generator", kGenerator}}));
    }
    // Sales added by an earlier run go with the old folder, so each call starts from the
    // template's state; nothing worth keeping may lie there.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(template_db, folder / "tixel.sqlite");
    {
        // The tables start-up prepares before the first request.
        Store store(folder / "tixel.sqlite");
        Bridge::initialize(store);
    }
    // After a rebuild these still point at the template, and benchmarks would write into it.
    year.folder = folder;
    year.database = folder / "tixel.sqlite";
    // 16:00 on the open week's Monday, later than its last generated sale.
    year.today = clock::from_sofia(std::chrono::local_time<std::chrono::microseconds>(
                     std::chrono::local_days{clock::date(year.active_week)}) +
                 std::chrono::hours(16));
    return year;
}

// Only the first call for a name builds and prepares; later ones return the same pair, with any
// changes made since, and ignore `prepare`. The reference stays valid because a std::map does not
// move its elements when others are added.
Ledgers& ledgers_of(const std::string& name, const std::function<void(const YearLedger&)>& prepare) {
    static std::map<std::string, Ledgers> made;
    if (const auto found = made.find(name); found != made.end()) return found->second;
    const char* base = std::getenv("MEALTIX_BENCH_FOLDER");
    const std::filesystem::path folder(base ? base : std::filesystem::temp_directory_path().string());
    const std::string stem = "mealtix-bench-" + name + "-";
    Ledgers l{year_ledger(folder / (stem + "40"), 40), year_ledger(folder / (stem + "160"), 160)};
    if (prepare) {
        prepare(l.year);
        prepare(l.four_years);
    }
    return made.emplace(name, std::move(l)).first->second;
}

}  // namespace mealtix::bench
