/*
 * Checks the duplicate check and the coupon list against a small ledger written straight into the
 * tables. HeldLedger builds it anew for each test: four sales for p-ivan that differ in week,
 * status and remote id, and one for p-ana that must not show up in his results. The functions are
 * called through a real Bridge, and whole results are compared, partly as serialized text, so
 * order counts too. The duplicate test also adds a sale midway to see the signature move.
 */
#include "google/coupon_availability.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;

// A Monday, so places 0 to 4 in a sale's days are 14 to 18 December.
const char* const kWeek = "2026-12-14";

// The random folder name keeps runs side by side from sharing a database. dir, store and bridge
// are declared in this order because each needs the one before it.
struct HeldLedger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-availability-" + crypto::uuid4());
    Store store{dir / "tixel.sqlite"};
    Bridge bridge{store, shell::rpc_catalogue()};

    HeldLedger() {
        Bridge::initialize(store);
        // duplicate_check takes no week of its own; the one stored here is what it works on.
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ivan', 'Иван Петров', 2, 'Б'), "
                     "('p-ana', 'Ана Колева', 1, 'А')");
        // Rows in this order: A is the oldest.
        put("A", "p-ivan", kWeek, "active", 3, {{"Обяд", true}, {"", true}, {"Кебапче", false}, {"", false}, {"", false}});
        // Cancelled, yet it holds lunches on Monday and Thursday that requested() also wants, so
        // they would surface if the status were ignored.
        put("B", "p-ivan", kWeek, "cancelled", 2, {{"Обяд", false}, {"", false}, {"", false}, {"Обяд", true}, {"", false}});
        // The week before: outside the duplicate check, but inside the period that
        // ListsHeldCouponsInPeriod asks for.
        put("C", "p-ivan", "2026-12-07", "active", 1, {{"Обяд", false}, {"", false}, {"", false}, {"", false}, {"", false}});
        // Has a remote id, so the duplicate check names it R-1 and not G.
        put("G", "p-ivan", kWeek, "active", 1, {{"", false}, {"", false}, {"", false}, {"", false}, {"Обяд", false}},
            {{"remoteId", "R-1"}, {"readOnly", true}});
        // Another pupil with lunch and snack on all five days, so a query that lost its pupil
        // filter would show many extra coupons.
        put("D", "p-ana", kWeek, "active", 1, {{"Обяд", true}, {"Обяд", true}, {"Обяд", true}, {"Обяд", true}, {"Обяд", true}});
    }
    ~HeldLedger() { fs::remove_all(dir); }

    // Writes the same values into the columns and the JSON body, so the two agree. more is applied
    // last and reaches only the body, where it adds members or replaces those set above it.
    void put(const std::string& id, const std::string& student, const std::string& week, const std::string& status,
             int revision, const std::vector<std::pair<std::string, bool>>& days, const Json& more = Json::object()) {
        Json sale = {{"id", id}, {"student", student}, {"week", week}, {"status", status}, {"revision", revision}};
        sale["days"] = Json::array();
        for (const auto& [lunch, snack] : days) sale["days"].push_back({{"lunch", lunch}, {"snack", snack}});
        for (const auto& [key, value] : more.items()) sale[key] = value;
        store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, ?)", id, student, week,
                     json::storage(sale), revision);
    }
};

Json match(const char* sale, const char* revision, const char* date, const char* type) {
    return {{"saleId", sale}, {"revision", revision}, {"date", date}, {"type", type}};
}

// Against sale A, Monday matches on lunch and snack, Tuesday on the snack and Wednesday on the
// lunch. Thursday finds nothing active until sale E is added. Friday's lunch meets G, while its
// snack meets nothing.
Json requested() {
    return json::parse(R"([{"lunch": "Пържола", "snack": true}, {"lunch": "", "snack": true},
        {"lunch": "Обяд", "snack": false}, {"lunch": "Обяд", "snack": false}, {"lunch": "Обяд", "snack": true}])");
}

TEST(CouponAvailability, DuplicateCheck) {
    HeldLedger l;
    // Listed in the sorted order, where "Закуска" comes before "Обяд". Wednesday's held lunch is
    // "Кебапче", but the match still says "Обяд".
    const Json a = Json::array({match("A", "3", "2026-12-14", "Закуска"), match("A", "3", "2026-12-14", "Обяд"),
                                match("A", "3", "2026-12-15", "Закуска"), match("A", "3", "2026-12-16", "Обяд")});
    Json all = a;
    all.push_back(match("R-1", "1", "2026-12-18", "Обяд"));

    const Json check = coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "");
    EXPECT_EQ(json::storage(check),
              json::storage(Json{{"matches", all}, {"signature", crypto::sha256_hex(json::sorted(all))}}));
    // Asking again with nothing changed must give the same signature, or it could not show that
    // the ledger moved.
    EXPECT_EQ(coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "")["signature"], check["signature"]);

    // The changed sale is never its own duplicate, by its local or its Google id.
    EXPECT_EQ(coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "A")["matches"],
              Json::array({all[4]}));
    EXPECT_EQ(coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "R-1")["matches"], a);
    EXPECT_EQ(coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "G")["matches"], a);

    const Json none = coupon_availability::duplicate_check(l.bridge, "p-ivan", Json::array(), "");
    EXPECT_EQ(none["matches"], Json::array());
    EXPECT_EQ(none["signature"], crypto::sha256_hex("[]"));

    // One more held coupon changes the signature.
    l.put("E", "p-ivan", kWeek, "active", 1, {{"", false}, {"", false}, {"", false}, {"Обяд", false}, {"", false}});
    const Json more = coupon_availability::duplicate_check(l.bridge, "p-ivan", requested(), "");
    EXPECT_EQ(more["matches"].size(), 6u);
    // E sorts between A and R-1, so it takes place 4 and pushes R-1 to place 5.
    EXPECT_EQ(more["matches"][4], match("E", "1", "2026-12-17", "Обяд"));
    EXPECT_NE(more["signature"], check["signature"]);
}

TEST(CouponAvailability, ListsHeldCouponsInPeriod) {
    HeldLedger l;
    // Lower case, a double space and "2б" must still find Иван Петров of class 2Б.
    const Json got = coupon_availability::availability(
        l.bridge, Json{{"name", "иван  петров"}, {"classLetter", "2б"}, {"from", "2026-12-07"}, {"to", "2026-12-16"}});
    const auto entry = [](const char* sale, const char* date, const char* type) {
        return Json{{"saleId", sale}, {"date", date}, {"type", type}, {"status", "OK"}, {"returned", false}};
    };
    // Newest row first; the cancelled sale and coupons outside the period are left out.
    const Json expected = {{"ok", true},
                           {"purchases", Json::array({entry("C", "2026-12-07", "Обяд"), entry("A", "2026-12-14", "Обяд"),
                                                      entry("A", "2026-12-14", "Закуска"),
                                                      entry("A", "2026-12-15", "Закуска"),
                                                      entry("A", "2026-12-16", "Кебапче")})}};
    // Within sale A lunch comes before snack, unlike in the sorted duplicate list. Tuesday has
    // only its snack, and G's single coupon on the 18th falls after the period.
    EXPECT_EQ(json::storage(got), json::storage(expected));
}

TEST(CouponAvailability, PeriodRules) {
    HeldLedger l;
    // Each row: from, to, accepted.
    const std::vector<std::tuple<Json, Json, bool>> cases = {
        {"2026-12-01", "2027-02-01", true},   // 62 days
        {"2026-12-01", "2027-02-02", false},  // 63 days
        {"2026-12-18", "2026-12-18", true},
        {"2026-12-18", "2026-12-17", false},
        {"2026-12-1", "2026-12-18", false},
        {"2026-02-30", "2026-03-02", false},
        {"2026-12-14T00:00:00", "2026-12-18", false},
        {"2026-12-14", nullptr, false},
        {20261214, "2026-12-18", false},
    };
    // Both outcomes are checked: a row to be refused fails if the call returns, and an accepted
    // row fails if it throws.
    for (const auto& [from, to, accepted] : cases) {
        Json data = {{"name", "Иван Петров"}, {"classLetter", "2Б"}, {"from", from}};
        // The null row stands for a request with no "to", so the member is left out altogether.
        if (!to.is_null()) data["to"] = to;
        try {
            const Json got = coupon_availability::availability(l.bridge, data);
            EXPECT_TRUE(accepted) << data.dump();
            EXPECT_EQ(got["ok"], true);
        } catch (const RuleError& e) {
            EXPECT_FALSE(accepted) << data.dump();
            EXPECT_STREQ(e.what(), "Невалиден период");
        }
    }

    // A pupil who cannot be found has no coupons, whatever the period.
    const Json unknown = coupon_availability::availability(
        l.bridge, Json{{"name", "Непознат"}, {"classLetter", "2Б"}, {"from", "x"}, {"to", "2026-12-18"}});
    EXPECT_EQ(json::storage(unknown), R"({"ok": true, "purchases": []})");
    try {
        // No period is given either, so the message shows which check comes first: the class is
        // refused before the dates are looked at.
        coupon_availability::availability(l.bridge, Json{{"name", "Иван Петров"}, {"classLetter", "2Ю"}});
        ADD_FAILURE() << "a class outside А to З";
    } catch (const RuleError& e) {
        EXPECT_STREQ(e.what(), "Въведете правилен клас");
    }
}

}  // namespace
}  // namespace mealtix
