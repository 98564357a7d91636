// Export, roster and purchase imports, and staff notes over HTTP, as the page uses them.
#include <gtest/gtest.h>

#include "till.hpp"

namespace mealtix::testing {
namespace {

// Gives each test its own started till and two ways to post: ok expects success and returns the
// result, error expects a 400 and returns its message. In the first test the roster has to be
// stored before the purchases, because the imported sale is expected under a roster id, and the
// export is read at the end. In the second, each save passes on the revision that its window last
// saw.
class NotesImport : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running against a till that did not start.
    void SetUp() override { ASSERT_EQ(till.start(), std::nullopt); }

    Json ok(const std::string& path, const Json& body) {
        const Response r = till.post(path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        const Json reply = r.json();
        EXPECT_EQ(reply["ok"], true);
        EXPECT_TRUE(reply["warning"].is_null());
        return reply["result"];
    }
    std::string error(const std::string& path, const Json& body) {
        const Response r = till.post(path, body);
        EXPECT_EQ(r.status, 400) << path << ": " << r.body;
        // A reply without an error member gives an empty string, so the caller's comparison fails
        // instead of an exception being thrown.
        return r.json().value("error", "");
    }

    Till till;
};

// Builds a one-row file with a UTF-8 byte order mark, semicolons and CRLF line ends. The name is
// in lower case with extra spaces, so it matches the roster's Ана Колева only after normalising.
std::string csv(const std::string& status, const std::string& sale_id) {
    return "\xEF\xBB\xBFСинхронизация;Sale ID;Дата и час;Служител;Ученик;Клас;"
           "Понеделник обяд;Понеделник закуска;Вторник обяд;Вторник закуска;Сряда обяд;Сряда закуска;"
           "Четвъртък обяд;Четвъртък закуска;Петък обяд;Петък закуска;Сума\r\n" +
           status + ";" + sale_id + ";05.01.2026 08:15;Гергана;ана   колева;2В;Обяд;Закуска;—;;КФ;;;;;;\"10,10 €\"\r\n";
}

TEST_F(NotesImport, RosterPurchasesAndExport) {
    ok("/api/settings", Json{{"employee", "Мария"}, {"second", true}});
    // Both forms of grade are accepted, text and number, and the id may be left out.
    const Json roster = Json::parse(R"([{"name": "Ана Колева", "grade": "2", "letter": "В", "id": "ana-koleva"},
                                        {"name": "Боян Боев", "grade": 1, "letter": "Е"}])");
    EXPECT_EQ(ok("/api/students", Json{{"students", roster}}), Json::object());
    EXPECT_EQ(error("/api/students", Json{{"students", Json::parse(R"([{"name": "Ц", "grade": 3, "letter": "А"}])")}}),
              "Невалиден ученик");
    // The grade is one accepted above, but the letter is a Latin A, which looks the same as the
    // Cyrillic one.
    EXPECT_EQ(error("/api/students", Json{{"students", Json::parse(R"([{"name": "Ц", "grade": 1, "letter": "A"}])")}}),
              "Невалиден ученик");

    const Json body{{"text", csv("Синхронизирана", "sheet-sale-1")}, {"week", "2026-01-05"}};
    EXPECT_EQ(ok("/api/csv", body), (Json{{"count", 1}}));
    // Importing the same file again is not an error; the known sale id is just not counted a
    // second time.
    EXPECT_EQ(ok("/api/csv", body), (Json{{"count", 0}}));
    EXPECT_EQ(error("/api/csv", Json{{"text", csv("Чака", "sheet-sale-2")}, {"week", "2026-01-05"}}),
              "Импортът приема само изрично потвърдени покупки; проверете статуса");

    const Response r = till.get("/api/export");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json out = r.json();
    EXPECT_EQ(out["format"], "tixel-local-v1");
    // Imported purchases are exported apart from the till's own sales, which stay empty here.
    EXPECT_EQ(out["sales"], Json::array());
    ASSERT_EQ(out["referencePurchases"].size(), 1u);
    const Json sale = out["referencePurchases"][0];
    EXPECT_EQ(sale["id"], "sheet-sale-1");
    EXPECT_EQ(sale["student"], "ana-koleva");
    // The sum 10,10 € from the file is kept in cents, as 1010.
    EXPECT_EQ(sale["total"], 1010);
    EXPECT_EQ(sale["source"], "google-csv");
    EXPECT_EQ(sale["prices"], nullptr);
    bool roster_event = false;
    for (const auto& e : out["events"]) roster_event = roster_event || e["kind"] == "roster";
    EXPECT_TRUE(roster_event);
}

TEST_F(NotesImport, NotesFromTwoWindows) {
    EXPECT_EQ(ok("/api/notes-list", Json::object()), Json::array());
    // The note id is fixed, so the saves differ only in mutation id, text and expected revision.
    const auto save = [](const std::string& mutation, const std::string& text, int expected) {
        return Json{{"mutationId", mutation},
                    {"note", Json{{"id", "note-from-page-1"}, {"text", text}, {"student", nullptr}, {"done", false}}},
                    {"expectedRevision", expected}};
    };
    // Revision 0 is what a page sends for a note that does not exist yet; the first save makes it
    // 1.
    const Json first = ok("/api/notes-save", save("window-a-0001", "Обади се на майката", 0));
    EXPECT_EQ(first["revision"], 1);
    EXPECT_EQ(first["createdAt"], first["updatedAt"]);
    // The repeat still expects revision 0 although the note is at 1. The known mutation id returns
    // the first result instead of a conflict.
    EXPECT_EQ(ok("/api/notes-save", save("window-a-0001", "Обади се на майката", 0)), first);  // a repeated request

    const Json changed = ok("/api/notes-save", save("window-a-0002", "Обадих се", 1));
    EXPECT_EQ(changed["revision"], 2);
    // The second window still expects revision 1, while the save before it moved the note to 2.
    EXPECT_EQ(error("/api/notes-save", save("window-b-0001", "Друг текст", 1)),
              "Бележката е променена в друг прозорец. Текстът ти е запазен като чернова; прегледай бележките отново.");
    // Revision 2 is the current one, so only the blank text can cause this refusal.
    EXPECT_EQ(error("/api/notes-save", save("window-b-0002", "   ", 2)), "Въведи бележка до 4000 знака");
    // The list holds just the last accepted save, so neither refused one changed the note or added
    // another.
    EXPECT_EQ(ok("/api/notes-list", Json::object()), Json::array({changed}));
    // Notes are not audited.
    const Json state = till.get("/api/state").json();
    for (const auto& e : state["events"]) EXPECT_NE(e["target"], "note-from-page-1");
}

}  // namespace
}  // namespace mealtix::testing
