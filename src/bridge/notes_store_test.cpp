/*
 * Tests the rules, revisions and repeats of saving staff notes against SQLite files in temporary
 * directories. Most tests build a Ledger, whose clock they can move, and send commands made by
 * note and command. refusal gives the message of a failed call, or an empty text when nothing was
 * refused. The concurrency test opens separate stores on one file, and the last test writes
 * archive tables by hand to reach bodies that save would not produce.
 */
#include "bridge/notes_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
using namespace std::chrono;
using notes_store::rows;
using notes_store::save;

// Written out again because the constant in the code under test sits in an unnamed namespace and
// cannot be reached from here.
const char* const kConflict =
    "Бележката е променена в друг прозорец. Текстът ти е запазен като чернова; прегледай бележките отново.";

// A temporary ledger with a clock under the test's control. dir is declared before s because the
// store's path is built from it. The clock function holds this and reads time when called, so
// changing time moves the store's clock, and the object must stay where it was made.
struct Ledger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-notes-" + crypto::uuid4());
    clock::TimePoint time = sys_days{2026y / March / 4} + 10h + 5min;
    Store s{dir / "tixel.sqlite", [this] { return time; }};
    ~Ledger() { fs::remove_all(dir); }
    fs::path path() const { return dir / "tixel.sqlite"; }
};

// Leaves out deleted on purpose, as the member is optional and save has to fill it in.
Json note(const std::string& text = "Обади се на майката на Иван") {
    return Json{{"id", "note-000001"}, {"text", text}, {"student", nullptr}, {"done", false}};
}

// The expected revision is Json, so that tests can pass a boolean, a fraction or a text.
Json command(const std::string& mutation, const Json& n, const Json& expected) {
    return Json{{"mutationId", mutation}, {"note", n}, {"expectedRevision", expected}};
}

// n two-byte characters: the limit counts characters, not bytes.
std::string letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ж";
    return s;
}

TEST(NotesStore, RulesOfASave) {
    const auto with = [](const char* key, const Json& value) {
        Json n = note();
        // A discarded value asks for the member to be removed. Null could not serve for that,
        // since a null member is a case of its own.
        if (value.is_discarded()) n.erase(key);
        else n[key] = value;
        return command("mutation-01", n, 0);
    };
    const Json gone(Json::value_t::discarded);
    const Json student_extra = Json{{"name", "Иван"}, {"className", "А"}, {"grade", 1}};
    const std::string version = "Невалидна версия на бележката";
    // The cases start from a valid command and usually break one thing, so the message tells which
    // rule refused it. Ids of 9 and 101 characters lie just outside the permitted 10 to 100.
    const struct {
        const char* name;
        Json command;
        std::string message;
    } cases[] = {
        {"command not an object", Json::array(), "Невалиден номер на промяната"},
        {"mutation id of 9", command("mutation1", note(), 0), "Невалиден номер на промяната"},
        {"mutation id of 101", command(std::string(101, 'm'), note(), 0), "Невалиден номер на промяната"},
        {"mutation id with a dot", command("mutation.01", note(), 0), "Невалиден номер на промяната"},
        {"mutation id checked before the note", command("m", Json(), 0), "Невалиден номер на промяната"},
        {"note missing", Json{{"mutationId", "mutation-01"}, {"expectedRevision", 0}}, "Невалидна бележка"},
        {"note id of 9", with("id", "note-0001"), "Невалидна бележка"},
        {"note id in Cyrillic", with("id", "бележка-0001"), "Невалидна бележка"},
        {"text missing", with("text", gone), "Въведи бележка до 4000 знака"},
        {"text a number", with("text", 5), "Въведи бележка до 4000 знака"},
        {"text of blanks", with("text", " \t\n\u00a0"), "Въведи бележка до 4000 знака"},
        {"text of 4001 characters", with("text", letters(4001)),
         "Въведи бележка до 4000 знака"},
        {"student with an extra member", with("student", student_extra), "Невалиден ученик за бележката"},
        {"student without className", with("student", Json{{"name", "Иван"}}), "Невалиден ученик за бележката"},
        {"student with an empty name", with("student", Json{{"name", ""}, {"className", "А"}}),
         "Невалиден ученик за бележката"},
        {"student class of 201", with("student", Json{{"name", "Иван"}, {"className", std::string(201, 'x')}}),
         "Невалиден ученик за бележката"},
        {"student a text", with("student", "Иван"), "Невалиден ученик за бележката"},
        {"done missing", with("done", gone), "Невалиден статус на бележката"},
        {"done a text", with("done", "true"), "Невалиден статус на бележката"},
        {"deleted null", with("deleted", nullptr), "Невалиден статус на бележката"},
        {"revision missing", Json{{"mutationId", "mutation-01"}, {"note", note()}}, version},
        {"revision a boolean", command("mutation-01", note(), false), version},
        {"revision negative", command("mutation-01", note(), -1), version},
        {"revision a fraction", command("mutation-01", note(), 1.0), version},
        {"revision a text", command("mutation-01", note(), "0"), version},
    };
    for (const auto& c : cases) {
        // A new ledger per case, so a table made by one case could not hide in the next.
        Ledger l;
        EXPECT_EQ(refusal([&] { save(l.s, c.command); }), c.message) << c.name;
        // The refusal has to come before the transaction that creates the table.
        EXPECT_FALSE(l.s.has_table("staff_notes")) << c.name;
    }
}

TEST(NotesStore, NewNoteThenChange) {
    Ledger l;
    EXPECT_EQ(rows(l.s), Json::array());  // no table yet

    Json n = note();
    // Without the member, the stored note must still show student as null.
    n.erase("student");
    const std::string long_text = letters(4000);
    n["text"] = long_text;  // 4000 characters is the limit, not over it
    const Json first = save(l.s, command("mutation-01", n, 0));
    // Compares the whole stored note. Both times are the ledger's starting time, and revision 1 is
    // the expected 0 plus one.
    EXPECT_EQ(json::storage(first),
              json::storage(Json{{"id", "note-000001"}, {"text", long_text}, {"student", nullptr}, {"done", false},
                                 {"deleted", false}, {"revision", 1}, {"mutationId", "mutation-01"},
                                 {"createdAt", "2026-03-04T10:05:00+00:00"},
                                 {"updatedAt", "2026-03-04T10:05:00+00:00"}}));

    // Moves 10:05:00 to 10:06:30, which tells updatedAt apart from createdAt below.
    l.time += 90s;
    Json changed = note("Готово");
    // The members are in the opposite order to the one in which save writes them.
    changed["student"] = Json{{"className", "2Б"}, {"name", "Мила Иванова"}};
    changed["done"] = true;
    const Json second = save(l.s, command("mutation-02", changed, 1));
    EXPECT_EQ(second["revision"], 2);
    EXPECT_EQ(second["createdAt"], "2026-03-04T10:05:00+00:00");
    EXPECT_EQ(second["updatedAt"], "2026-03-04T10:06:30+00:00");
    EXPECT_EQ(second["student"], (Json{{"name", "Мила Иванова"}, {"className", "2Б"}}));
    // One row remains: the change replaced the note and did not add a second.
    EXPECT_EQ(rows(l.s), Json::array({second}));
    EXPECT_EQ(l.s.events().size(), 0u);  // notes are never audited
}

TEST(NotesStore, RepeatedMutationIsIdempotent) {
    Ledger l;
    Json n = note();
    n["student"] = Json{{"name", "Иван"}, {"className", "А"}};
    const Json stored = save(l.s, command("mutation-01", n, 0));
    // With the clock moved on, a repeat that wrote the note again would show a later updatedAt and
    // fail the comparison.
    l.time += 1h;

    // The same save again, even with its old revision and members in another order.
    Json again = note();
    again["student"] = Json{{"className", "А"}, {"name", "Иван"}};
    again["deleted"] = false;
    // Names revision 0 although the stored note is at 1, so it succeeds only because the mutation
    // id is looked at before the revision. The explicit deleted false equals the one filled in at
    // first.
    EXPECT_EQ(save(l.s, command("mutation-01", again, 0)), stored);
    EXPECT_EQ(rows(l.s)[0], stored);

    // The same number with other content.
    again["text"] = "друго";
    // Revision 1 is the current one, so the refusal can come only from the changed content, not
    // from a conflict.
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-01", again, 1)); }),
              "Същият номер е използван за друга промяна");
    // The text is put back, so that done is the single difference.
    again["text"] = n["text"];
    again["done"] = true;
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-01", again, 1)); }),
              "Същият номер е използван за друга промяна");
    EXPECT_EQ(rows(l.s)[0], stored);
}

TEST(NotesStore, StaleRevisionLeavesTheNoteUnchanged) {
    Ledger l;
    const Json stored = save(l.s, command("mutation-01", note(), 0));
    // The stored revision is 1, so 0 is behind it and 2, in the next case, is ahead; both are
    // conflicts.
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-02", note("ново"), 0)); }), kConflict);
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-03", note("ново"), 2)); }), kConflict);
    // The largest unsigned 64-bit number cannot be a stored revision and must end as an ordinary
    // conflict, not as an invalid version.
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-04", note("ново"), 18446744073709551615u)); }), kConflict);
    EXPECT_EQ(rows(l.s), Json::array({stored}));
}

TEST(NotesStore, TwoWindowsSavingFromTheSameRevision) {
    Ledger l;
    save(l.s, command("mutation-01", note(), 0));
    // Each window's request has its own connection.
    Store first(l.path(), [&] { return l.time; });
    Store second(l.path(), [&] { return l.time; });
    // Takes the note from revision 1 to 2, so the second window, still naming 1, is refused
    // although its own store has written nothing.
    const Json won = save(first, command("window-one-1", note("от първия прозорец"), 1));
    EXPECT_EQ(refusal([&] { save(second, command("window-two-1", note("от втория прозорец"), 1)); }), kConflict);
    EXPECT_EQ(rows(l.s), Json::array({won}));
    EXPECT_EQ(won["revision"], 2);

    // At the same moment: exactly one new note wins.
    std::atomic<int> saved{0}, conflicts{0};
    std::vector<std::thread> windows;
    for (int i = 0; i < 6; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        windows.emplace_back([&, i] {
            Store own(l.path(), [&] { return l.time; });
            Json n = note("прозорец " + std::to_string(i));
            // All six use one new note id but different mutation ids, so none can pass as a repeat
            // of another.
            n["id"] = "note-000002";
            const std::string message = refusal([&] { save(own, command("racing-mut-" + std::to_string(i), n, 0)); });
            // A different message, such as a locked database, would add to neither counter, and
            // the totals of 1 and 5 would then fail.
            if (message.empty()) ++saved;
            else if (message == kConflict) ++conflicts;
        });
    }
    // The threads use l and the counters by reference, so they must end before the results are
    // read.
    for (auto& w : windows) w.join();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(conflicts, 5);
    // The note from the first part and the single winner of the race.
    EXPECT_EQ(rows(l.s).size(), 2u);
}

TEST(NotesStore, RefusedInsideAnOpenTransaction) {
    Ledger l;
    // Opens a transaction on the store's own connection, which save must notice before it starts
    // one itself.
    l.s.db.begin_immediate();
    EXPECT_EQ(refusal([&] { save(l.s, command("mutation-01", note(), 0)); }), "Изчакай започналия запис");
    l.s.db.rollback();
    // The same command passes after the rollback, so the refused attempt left nothing behind.
    EXPECT_EQ(save(l.s, command("mutation-01", note(), 0))["revision"], 1);
}

TEST(NotesStore, DeletedNotesStayListed) {
    Ledger l;
    save(l.s, command("mutation-01", note(), 0));
    Json gone = note();
    gone["deleted"] = true;
    // Deleting is an ordinary change that sets a flag and raises the revision to 2; the row stays.
    EXPECT_EQ(save(l.s, command("mutation-02", gone, 1))["deleted"], true);
    // A note stored before `deleted` existed is listed as not deleted.
    l.s.db.run("INSERT INTO staff_notes(id, revision, body) VALUES ('old-note-01', 1, ?)",
               json::storage(Json{{"id", "old-note-01"}, {"text", "стара"}, {"done", true}}));
    const Json listed = rows(l.s);
    // Stops the test if a note is missing, since the lines below index into the list.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["deleted"], true);
    EXPECT_EQ(listed[0]["revision"], 2);
    // The stored body has no such member, so this value was filled in on reading.
    EXPECT_EQ(listed[1]["deleted"], false);
}

TEST(NotesStore, ArchiveCheck) {
    const fs::path dir = fs::temp_directory_path() / ("mealtix-notes-archive-" + crypto::uuid4());
    // SQLite creates a database file but not its directory, and these archives are opened directly
    // without a Store.
    fs::create_directories(dir);
    // One time ends in Z and the other in +00:00, so the good note covers both ways of writing
    // UTC.
    const Json good = Json::parse(R"({"id": "note-000001", "text": "бележка", "student": null, "done": false,
        "revision": 1, "mutationId": "mutation-01", "createdAt": "2026-03-04T10:05:00Z",
        "updatedAt": "2026-03-04T10:05:00+00:00"})");
    // Returns the body as text because one case, a lone brace, is not JSON at all.
    const auto altered = [&](const char* key, const Json& value) {
        Json n = good;
        if (value.is_discarded()) n.erase(key);
        else n[key] = value;
        return json::storage(n);
    };
    const Json gone(Json::value_t::discarded);
    const std::string damaged = "Повредена бележка в архива";
    // Faults in the members added by save give the damaged message, while faults in the note's own
    // members keep the messages of validate.
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"good note", json::storage(good), ""},
        {"with a student", altered("student", Json{{"name", "Иван"}, {"className", "А"}}), ""},
        {"not JSON", "{", damaged},
        {"revision 0", altered("revision", 0), damaged},
        {"revision text", altered("revision", "1"), damaged},
        {"mutation id short", altered("mutationId", "m1"), damaged},
        {"mutation id missing", altered("mutationId", gone), damaged},
        {"created not a time", altered("createdAt", "вчера"), damaged},
        {"updated missing", altered("updatedAt", gone), damaged},
        {"text blank", altered("text", " "), "Въведи бележка до 4000 знака"},
        {"done missing", altered("done", gone), "Невалиден статус на бележката"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own file, so creating the table does not meet one left
        // by the case before.
        sql::Database archive((dir / ("a" + std::to_string(n++) + ".sqlite")).string());
        // Run before the table exists: an archive without notes has to pass.
        EXPECT_EQ(refusal([&] { notes_store::validate_archive(archive); }), "") << "no table";
        archive.exec("CREATE TABLE staff_notes (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, body TEXT NOT NULL)");
        // The revision column is 1 in all cases, so the revision cases fail on the value inside
        // the body.
        archive.run("INSERT INTO staff_notes VALUES ('note-000001', 1, ?)", c.body);
        EXPECT_EQ(refusal([&] { notes_store::validate_archive(archive); }), c.message) << c.name;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mealtix
