/*
 * Checks the text helpers against tables of values, and resolve against a real Store in a
 * temporary directory. The lookup cases run once through the students table and once through an
 * Index, since both routes must give the same answer. The creation cases also count rows, to show
 * what was written and that refused names left nothing behind.
 */
#include "ledger/pupils.hpp"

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

// The member order matters: store opens a file under dir, and bridge takes store. The random
// directory name keeps tests apart, and the constructor runs Bridge::initialize before a test
// inserts rows.
struct PupilsLedger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-pupils-" + crypto::uuid4());
    Store store{dir / "tixel.sqlite"};
    Bridge bridge{store, shell::rpc_catalogue()};
    PupilsLedger() { Bridge::initialize(store); }
    ~PupilsLedger() { fs::remove_all(dir); }

    // Writes the row directly, without the checks in resolve and without touching an Index, so an
    // index has to be built after these calls.
    void pupil(const std::string& id, const std::string& name, int grade, const std::string& letter) {
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id, name, grade, letter);
    }
    // The result of step is not looked at, so the query has to yield a row, as count(*) does.
    int count(const char* sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
};

TEST(Pupils, EuroTexts) {
    // 5 and -5 cover the padded cents and the sign over a zero whole part. INT64_MIN has no
    // positive counterpart in int64_t, so it covers the unsigned magnitude.
    const std::pair<std::int64_t, const char*> cases[] = {
        {5, "0,05 €"},    {1480, "14,80 €"}, {-360, "-3,60 €"},         {0, "0,00 €"},
        {-5, "-0,05 €"},  {100000, "1000,00 €"}, {INT64_MIN, "-92233720368547758,08 €"},
    };
    for (const auto& [cents, shown] : cases) EXPECT_EQ(pupils::euro(cents), shown) << cents;
}

TEST(Pupils, ClassTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"grade": 1, "letter": "В"})", "В"},
        {R"({"grade": 2, "letter": "Б"})", "2Б"},
        {R"({"grade": 12, "letter": "А"})", "12А"},
        {R"({"letter": "Г"})", "Г"},  // a record without a grade is a first-grade one
        {R"({"grade": "2", "letter": "Г"})", "Г"},
    };
    for (const auto& [record, shown] : cases) EXPECT_EQ(pupils::cls(json::parse(record)), shown) << record;
}

TEST(Pupils, NormalizedCollapsesAndFolds) {
    // The no-break space U+00A0 counts as white space, like the tab beside it.
    EXPECT_EQ(pupils::normalized("  Иван \t\u00a0 ПЕТРОВ  "), "иван петров");
    // Needs full case folding: lower-casing alone would leave the ß in place.
    EXPECT_EQ(pupils::normalized("Straße"), "strasse");
    EXPECT_EQ(pupils::normalized(" \n "), "");
}

// Each row: typed name, typed class, the expected pupil id ("" = none) or refusal.
struct FindCase {
    // Json rather than a string, so that rows can pass a number or null.
    Json name;
    Json letter;
    const char* id;
    // "" when resolve should return normally; a row that expects a refusal has an empty id.
    const char* error;
};

TEST(Pupils, ResolveFindsByForgivingMatch) {
    PupilsLedger l;
    l.pupil("ivan", "Иван Георгиев Петров", 2, "Б");
    l.pupil("maria", "Мария Петрова", 1, "А");
    // These two share the class and the alias "петър колев", so the short name is ambiguous while
    // each full name still finds one pupil.
    l.pupil("petar1", "Петър Иванов Колев", 1, "В");
    l.pupil("petar2", "Петър Стоянов Колев", 1, "В");
    l.pupil("solo", "Ани", 1, "Г");

    const char* const bad_class = "Въведете правилен клас";
    const std::vector<FindCase> cases = {
        {"  иван   петров ", "2б", "ivan", ""},
        {"Иван Георгиев Петров", " 2Б ", "ivan", ""},
        {"ИВАН ГЕОРГИЕВ ПЕТРОВ", "2Б", "ivan", ""},
        {"Иван Петров", "Б", "", ""},  // grade 1 by default: another class
        {"мария петрова", "а", "maria", ""},
        {"мария петрова", "1А", "maria", ""},
        {"ани", "г", "solo", ""},
        {"Мария Петрова", "13А", "", bad_class},
        {"Мария Петрова", "0А", "", bad_class},
        {"Мария Петрова", "01А", "", bad_class},
        {"Мария Петрова", "1И", "", bad_class},
        {"Мария Петрова", "1A", "", bad_class},  // Latin A
        {"Мария Петрова", "А1", "", bad_class},
        {"Мария Петрова", "", "", bad_class},
        {"Мария Петрова", 1, "", bad_class},
        {"Мария Петрова", nullptr, "", bad_class},
        {"петър колев", "в", "", "Името е нееднозначно. Изберете пълното име на ученика."},
        {"Петър Иванов Колев", "В", "petar1", ""},
        {"петър стоянов колев", "в", "petar2", ""},
        {"Непознат Ученик", "А", "", ""},
        {5, "А", "", ""},
        {nullptr, "А", "", ""},
    };
    // The same rows go through the table scan first and then through the index.
    for (const bool indexed : {false, true}) {
        pupils::Index index = pupils::student_index(l.store);
        for (const FindCase& c : cases) {
            const std::string label = c.name.dump() + " / " + c.letter.dump() + (indexed ? " (index)" : "");
            try {
                const Json found = pupils::resolve(l.store, c.name, c.letter, false, indexed ? &index : nullptr);
                // Reached only if resolve returned, so a row whose expected refusal did not come
                // fails here. A refusal nobody expected fails in the catch, against the empty
                // error.
                EXPECT_STREQ("", c.error) << label;
                EXPECT_EQ(found.is_null() ? "" : found["id"].get<std::string>(), c.id) << label;
            } catch (const RuleError& e) {
                EXPECT_STREQ(e.what(), c.error) << label;
            }
        }
    }
    // Still the five pupils inserted above: lookups without create add nobody.
    EXPECT_EQ(l.count("SELECT count(*) FROM students"), 5);
}

TEST(Pupils, ResolveCreatesAdHocPupil) {
    PupilsLedger l;
    // Built while the table is empty, so the indexed lookup further down can succeed only if
    // resolve added the new pupil itself.
    pupils::Index index = pupils::student_index(l.store);
    const Json created = pupils::resolve(l.store, Json("  Нов \t Ученик Иванов "), Json("2в"), true, &index);
    // The id is generated, so the expected value borrows it. The name is collapsed but keeps its
    // case, and "2в" becomes grade 2 with a capital letter.
    EXPECT_EQ(json::storage(created), json::storage(Json{{"id", created["id"]},
                                                         {"name", "Нов Ученик Иванов"},
                                                         {"grade", 2},
                                                         {"letter", "В"}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 1);
    auto q = l.store.db.prepare("SELECT name, grade, letter FROM students WHERE id = ?");
    q.bind(1, created["id"].get<std::string>());
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "Нов Ученик Иванов");
    EXPECT_EQ(q.text(2), "В");

    // Found again by its short alias, through the updated index and through the ledger.
    EXPECT_EQ(pupils::resolve(l.store, Json("нов иванов"), Json("2В"), true, &index)["id"], created["id"]);
    EXPECT_EQ(pupils::resolve(l.store, Json("нов иванов"), Json("2В"), true)["id"], created["id"]);
    EXPECT_EQ(l.count("SELECT count(*) FROM students"), 1);
}

TEST(Pupils, ResolveRefusesInvalidNewNames) {
    PupilsLedger l;
    std::string long_name(121, 'x');
    std::string longest(119, 'x');
    // "  =x" starts with a blank, so just the check of the stored name catches it. The last entry
    // has 60 + 61 = 121 characters as typed, over the limit although it collapses to 61. 5 and
    // null are refused before the search because create is set.
    const Json refused[] = {"=x", "+359", "@me", "-1", "  =x", "", "   ", Json(long_name), 5, nullptr,
                            Json(std::string(60, ' ') + std::string(61, 'y'))};
    for (const Json& name : refused) {
        try {
            pupils::resolve(l.store, name, Json("А"), true);
            ADD_FAILURE() << name.dump();
        } catch (const RuleError& e) {
            EXPECT_STREQ(e.what(), "Невалидно име") << name.dump();
        }
    }
    EXPECT_EQ(l.count("SELECT count(*) FROM students"), 0);
    EXPECT_EQ(l.count("SELECT count(*) FROM ad_hoc"), 0);

    // 120 characters, counted as code points (each Cyrillic letter is two bytes).
    std::string cyrillic;
    // 119 letters plus the leading "Ж" make 120 code points in 240 bytes, which a limit counted in
    // bytes would refuse.
    for (int i = 0; i < 119; ++i) cyrillic += "ж";
    EXPECT_FALSE(pupils::resolve(l.store, Json("Ж" + cyrillic), Json("А"), true).is_null());
    // An equals sign is refused only as the first character. This name has 3 + 116 = 119
    // characters.
    EXPECT_FALSE(pupils::resolve(l.store, Json("a=b" + longest.substr(3)), Json("А"), true).is_null());
}

}  // namespace
}  // namespace mealtix
