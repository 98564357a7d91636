/*
 * Exercises the CSV reader, the purchase import, the roster import and the JSON export against a
 * real SQLite ledger in a temporary folder. The purchase tests build sheet text with row, quoted
 * and csv, hand it to import_csv, then read sales, events and raw counts back through the Store.
 * Where the wording matters, a refusal is compared by its exact message, and refused batches are
 * followed by counts showing that nothing was stored. No ledger is shared between tests, and the
 * loops over imports open a fresh one per case because their rows reuse the same Sale ID.
 */
#include "ledger/export_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"
#include "testing/sale_rows.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
using namespace std::chrono;
using export_import::import_csv;
using export_import::import_students;
using export_import::read_csv;
using Rows = std::vector<std::vector<std::string>>;

// The import insists on a Monday: the next day, 2026-01-06, is refused further down. Sales stored
// by these tests carry this text as their week.
const std::string kWeek = "2026-01-05";  // a Monday

// A disposable ledger with its own folder, a clock fixed at 09:00 on that Monday and two pupils,
// p1 in grade 1 А and p2 in 2Б. dir must stay declared before s, because members are initialised
// in declaration order and the Store's path is built from dir.
struct Ledger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-export-" + crypto::uuid4());
    Store s{dir / "tixel.sqlite", [] { return sys_days{2026y / January / 5} + 9h; }};
    // Passing false leaves the employee unset, the state in which both imports are refused.
    explicit Ledger(bool employee = true) {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров Иванов', 1, 'А')");
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p2', 'Мила Иванова', 2, 'Б')");
        // Saving the setting writes an audit event of kind settings, so a ledger with an employee
        // starts with one event. The export test counts on it.
        if (employee) s.settings(Json{{"employee", "Мария"}});
    }
    ~Ledger() { fs::remove_all(dir); }

    // Reads the first column of the first row, so the query must yield a row; count(*) does so
    // even when nothing matches.
    int count(const std::string& sql) {
        auto q = s.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    int sales() { return count("SELECT count(*) FROM sales"); }
    int events(const std::string& kind) { return count("SELECT count(*) FROM events WHERE kind = '" + kind + "'"); }
};

// ---- the CSV reader ----

TEST(ReadCsv, FieldsQuotesAndLineEnds) {
    // An empty line and an empty text differ: the first gives a row without fields, the second no
    // rows. A trailing separator does open one more field, so a;;c; has four.
    const struct {
        const char* name;
        std::string text;
        Rows rows;
    } cases[] = {
        {"plain", "a;b\nc;d\n", {{"a", "b"}, {"c", "d"}}},
        {"no final line end", "a;b", {{"a", "b"}}},
        {"empty fields", "a;;c;", {{"a", "", "c", ""}}},
        {"quoted separator", "\"x;y\";z", {{"x;y", "z"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\";\"\"", {{"say \"hi\"", ""}}},
        {"quote inside a plain field is literal", "a\"b;c", {{"a\"b", "c"}}},
        {"byte-order mark removed", "\xEF\xBB\xBFСума;x\n1;2", {{"Сума", "x"}, {"1", "2"}}},
        {"CRLF", "a;b\r\nc;d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"quoted field over lines", "\"one\r\ntwo\";x\ny", {{"one\r\ntwo", "x"}, {"y"}}},
        {"empty line", "a\n\nb", {{"a"}, {}, {"b"}}},
        {"lone CR kept", "a\rb", {{"a\rb"}}},
        {"empty text", "", {}},
    };
    // The case name is printed on a mismatch, since the loop alone would not tell which input
    // failed.
    for (const auto& c : cases) EXPECT_EQ(read_csv(c.text), c.rows) << c.name;
    // A quote still open at the end of the text is an error; the rest is not taken as a field.
    EXPECT_THROW(read_csv("a;\"open"), InputError);
}

// ---- the purchase CSV ----

const std::vector<std::string> kColumns = {
    "Синхронизация",    "Sale ID",          "Дата и час",       "Служител",          "Ученик",
    "Клас",             "Понеделник обяд",  "Понеделник закуска", "Вторник обяд",    "Вторник закуска",
    "Сряда обяд",       "Сряда закуска",    "Четвъртък обяд",   "Четвъртък закуска", "Петък обяд",
    "Петък закуска",    "Сума"};

using Fields = std::map<std::string, std::string>;

// A confirmed row for Иван in class А with a lunch on Monday; fields override.
Fields row(Fields fields = {}) {
    // The defaults form a row that imports cleanly as 360 cents for p1, so a test states just the
    // fields it is about.
    Fields out = {{"Синхронизация", "Синхронизирана"}, {"Sale ID", "sale-1"},
                  {"Дата и час", "05.01.2026 08:15"}, {"Служител", "Гергана"},
                  {"Ученик", "Иван Петров Иванов"},   {"Клас", "А"},
                  {"Понеделник обяд", "Обяд"},        {"Сума", "3,60 €"}};
    // Replaces a default or adds a column. An override can blank a value with an empty text but
    // cannot take the key away.
    for (auto& [k, v] : fields) out[k] = v;
    return out;
}

// Wraps the value in quotes and doubles those inside, the inverse of what read_csv undoes, so a
// value may hold separators or line ends.
std::string quoted(const std::string& v) {
    std::string out = "\"";
    for (const char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Writes the header and rows in the order of columns, with CRLF line ends. A field whose key is
// not among the columns is left out, which is how a test produces a sheet lacking a column.
std::string csv(const std::vector<Fields>& rows, std::vector<std::string> columns = kColumns) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? ";" : "") + columns[i];
    out += "\r\n";
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // A column the row does not mention becomes an empty quoted field, so each line keeps
            // the full number of fields.
            const auto at = r.find(columns[i]);
            out += (i ? ";" : "") + quoted(at == r.end() ? "" : at->second);
        }
        out += "\r\n";
    }
    return out;
}

TEST(ImportCsv, AddsReferencePurchasesOnceAndKeepsTheSheetsValues) {
    Ledger l;
    // The first row runs through the lunch codes: a dash means no lunch, П, КФ and КБ become the
    // full dish names, and Обяд stays as it is. The second needs its Sale ID trimmed, its pupil
    // matched despite case and blanks, and 2Б split into grade 2 and letter Б; it also shows that
    // OK counts as confirmed.
    const std::string text =
        csv({row({{"Понеделник обяд", "—"}, {"Вторник обяд", "Обяд"}, {"Сряда обяд", "П"}, {"Четвъртък обяд", "КФ"},
                  {"Петък обяд", "КБ"}, {"Понеделник закуска", "Закуска"}, {"Вторник закуска", "—"},
                  {"Сума", "12,50 €"}}),
             row({{"Sale ID", " sale-2 "}, {"Ученик", "  мила   ИВАНОВА "}, {"Клас", "2Б"}, {"Синхронизация", "OK"}})});

    EXPECT_EQ(import_csv(l.s, text, kWeek), 2);
    // The repeat must not write audit events either, which the count of two import events below
    // confirms.
    EXPECT_EQ(import_csv(l.s, text, kWeek), 0);  // the same file again adds nothing
    EXPECT_TRUE(test_support::sales_out_of_step(l.s.db).empty());
    EXPECT_EQ(l.sales(), 2);
    EXPECT_EQ(l.events("import"), 2);

    const Json first = Json::parse(R"({"id": "sale-1", "student": "p1", "name": "Иван Петров Иванов", "grade": 1,
        "letter": "А", "week": "2026-01-05",
        "days": [{"lunch": "", "snack": true}, {"lunch": "Обяд", "snack": false},
                 {"lunch": "Пържола", "snack": false}, {"lunch": "Кюфте", "snack": false},
                 {"lunch": "Кебапче", "snack": false}],
        "prices": null, "total": 1250, "status": "active", "revision": 1, "source": "google-csv",
        "created": "05.01.2026 08:15", "employee": "Гергана"})");
    // The list comes newest first, so index 1 is the first row of the file and index 0 the second.
    const Json stored = l.s.sales();
    // Comparing the stored text instead of the values makes a changed member order fail.
    EXPECT_EQ(json::storage(stored[1]), json::storage(first));  // member order too
    EXPECT_EQ(stored[0]["id"], "sale-2");
    EXPECT_EQ(stored[0]["student"], "p2");
    EXPECT_EQ(stored[0]["grade"], 2);
    EXPECT_EQ(stored[0]["letter"], "Б");
    EXPECT_EQ(stored[0]["total"], 360);  // as the sheet says, not recomputed

    // Events are listed newest first too, so this one belongs to sale-2. Its before and after
    // members hold JSON as text: before is the four letters null, and after must be parsed before
    // it can be compared.
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "import");
    EXPECT_EQ(event["target"], "sale-2");
    EXPECT_EQ(event["before"], "null");
    EXPECT_EQ(event["employee"], "Мария");
    EXPECT_EQ(json::parse(event["after"].get<std::string>()), stored[0]);
}

TEST(ImportCsv, AmountsAndPupilNames) {
    // Blanks (no-break ones too) and the euro sign around the number are what the sheet
    // writes; a blank inside only groups thousands.
    const struct {
        const char* amount;
        std::int64_t cents;
    } amounts[] = {{"12,50 €", 1250}, {"12.5", 1250}, {"12,500", 1250}, {"€ 3", 300}, {"3€", 300},
                   {"\u00A012,50\u00A0€ ", 1250}, {"1 234,50", 123450}, {"1\u202F234,05 €", 123405},
                   {"12 345 678", 1234567800}, {"007,10", 710}, {"0", 0}};
    // A third decimal passes when it is zero, so 12,500 is 1250 cents, while 12,505 in the next
    // list is a fraction of a cent and is refused.
    for (const auto& a : amounts) {
        Ledger l;
        ASSERT_EQ(import_csv(l.s, csv({row({{"Сума", a.amount}})}), kWeek), 1) << a.amount;
        EXPECT_EQ(l.s.sales()[0]["total"], a.cents) << a.amount;
    }
    // Grouping blanks must split off exactly three digits, which rules out 12 50, 1 2345 and 1234
    // 567. Signs, exponents, other currency texts and a missing digit on either side of the comma
    // are refused as well. The sixteen nines would still fit 64 bits as cents, so a tighter limit
    // than integer overflow applies.
    for (const char* amount : {"-3,60", "3,60-", "+3,60", "\u22123,60", "3e5", "3E5", "0x10", "12,505", "",
                               " ", "€", "€3€", "3,60 EUR", "1.234,50", "3,6,0", "12 50", "1 2345", "1234 567",
                               "1 234 ,50", ",5", "5,", "(3,60)", "3'600", "3_600", "9999999999999999"}) {
        Ledger l;
        EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row({{"Сума", amount}})}), kWeek); }), "Невалидна сума")
            << amount;
        EXPECT_EQ(l.sales(), 0) << amount;
    }
    // First and last word, blanks and case do not matter.
    for (const char* typed : {"иван иванов", "ИВАН  ПЕТРОВ\tИВАНОВ", "Иван Иванов"}) {
        // The stored name has three words, so иван иванов matches through its first and last word,
        // and the tab counts as a blank.
        Ledger l;
        EXPECT_EQ(import_csv(l.s, csv({row({{"Ученик", typed}})}), kWeek), 1) << typed;
    }
}

TEST(ImportCsv, ARefusedRowLeavesNothingOfTheImport) {
    const std::string unknown = "Първо импортирайте учениците с точните имена: ";
    // The unknown-pupil message ends with the name from the row, also when the name exists but the
    // class differs: Б means grade 1 and 2А means grade 2, and p1 is in neither.
    const struct {
        const char* name;
        Fields fields;
        std::string message;
    } cases[] = {
        {"waiting", {{"Синхронизация", "Чака"}},
         "Импортът приема само изрично потвърдени покупки; проверете статуса"},
        {"status is compared as written", {{"Синхронизация", "ok"}},
         "Импортът приема само изрично потвърдени покупки; проверете статуса"},
        {"empty Sale ID", {{"Sale ID", " "}}, "Липсва или е невалиден Sale ID"},
        {"Sale ID with a blank", {{"Sale ID", "a b"}}, "Липсва или е невалиден Sale ID"},
        {"Sale ID of 101", {{"Sale ID", std::string(101, 'x')}}, "Липсва или е невалиден Sale ID"},
        {"unknown pupil", {{"Ученик", "Петър Петров"}}, unknown + "Петър Петров"},
        {"pupil of another class", {{"Клас", "Б"}}, unknown + "Иван Петров Иванов"},
        {"pupil of another grade", {{"Клас", "2А"}}, unknown + "Иван Петров Иванов"},
        {"fraction of a cent", {{"Сума", "12,505"}}, "Невалидна сума"},
        {"two decimal points", {{"Сума", "1.234,50"}}, "Невалидна сума"},
        {"no digits", {{"Сума", "€"}}, "Невалидна сума"},
        {"unknown lunch code", {{"Вторник обяд", "Супа"}}, "Непознат код за обяд в CSV файла: Супа"},
    };
    for (const auto& c : cases) {
        Ledger l;
        Fields bad = row(c.fields);
        // The bad row gets an identifier of its own unless the case is about that field; otherwise
        // it would repeat sale-1 from the row before it.
        if (!c.fields.count("Sale ID")) bad["Sale ID"] = "sale-2";
        // The good row goes first on purpose: it has been accepted by the time the second is
        // refused, so the zero counts below prove a rollback and not merely an early stop.
        EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row(), bad}), kWeek); }), c.message) << c.name;
        EXPECT_EQ(l.sales(), 0) << c.name;
        EXPECT_EQ(l.events("import"), 0) << c.name;
    }
}

TEST(ImportCsv, MalformedInputIsRefused) {
    {
        // Two pupils answer to the same name: one by its full name, one by first and last word.
        Ledger l;
        // With p3 present, иван иванов is the full name of one pupil and the first and last word
        // of the other, so the match is ambiguous and handled like an unknown pupil.
        l.s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p3', 'Иван Иванов', 1, 'А')");
        // The message repeats the name as typed, with both blanks, not in its normalized form.
        EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row({{"Ученик", "иван  иванов"}})}), kWeek); }),
                  "Първо импортирайте учениците с точните имена: иван  иванов");
        EXPECT_EQ(import_csv(l.s, csv({row()}), kWeek), 1);  // the full name is still unique
    }
    // The remaining refusals share this ledger, and a single count after them shows that none left
    // a sale behind.
    Ledger l;
    std::vector<std::string> no_amount = kColumns;
    // Сума is the last entry of kColumns, so this drops the amount from the header and from the
    // rows alike.
    no_amount.pop_back();
    EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row()}, no_amount), kWeek); }), "Липсва колона „Сума“ в CSV файла");
    // Rows are numbered with the header as 1. This header also lacks most columns, yet the refusal
    // names the short data row, so the order of these checks is part of what is tested.
    EXPECT_EQ(refusal([&] { import_csv(l.s, "Синхронизация;Sale ID\r\nOK\r\n", kWeek); }),
              "Непълен ред 2 в CSV файла: липсва „Sale ID“");
    EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row()}), "2026-01-06"); }), "Изберете понеделник");
    EXPECT_EQ(refusal([&] { import_csv(l.s, csv({row({{"Клас", " "}})}), kWeek); }),
              "Липсва клас в CSV файла за Иван Петров Иванов");
    // Text and week arrive as JSON members, so a number or a null in their place must be refused
    // as bad input.
    EXPECT_THROW(import_csv(l.s, Json(5), kWeek), InputError);
    EXPECT_THROW(import_csv(l.s, csv({row()}), Json()), InputError);
    EXPECT_EQ(l.sales(), 0);
    // A header alone imports nothing.
    EXPECT_EQ(import_csv(l.s, csv({}), kWeek), 0);

    Ledger nobody(false);
    EXPECT_EQ(refusal([&] { import_csv(nobody.s, csv({row()}), kWeek); }), "Задайте служител в Настройки");
}

// ---- the roster ----

TEST(ImportStudents, AddsPupilsAndKeepsTheFirstIdentifier) {
    Ledger l;
    // Covers the accepted spellings of a grade: the text 2, the integer 1 and the number 1.0. Боян
    // Боев appears twice and must become one pupil, and his empty id counts as none given, so a
    // 36-character one is generated.
    const Json rows = Json::parse(R"([
        {"name": "  Ана Колева ", "grade": "2", "letter": "В", "id": "given_id-1"},
        {"name": "Иван Петров Иванов", "grade": 1, "letter": "А", "id": "other"},
        {"name": "Боян Боев", "grade": 1, "letter": "Е"},
        {"name": "Боян Боев", "grade": 1.0, "letter": "Е", "id": ""}
    ])");
    import_students(l.s, rows);
    // Repeating Ана without an id must find the existing pupil and leave given_id-1 in place.
    import_students(l.s, Json::parse(R"([{"name": "Ана Колева", "grade": 2, "letter": "В"}])"));

    // Four are the two from the fixture plus Ана and Боян.
    EXPECT_EQ(l.count("SELECT count(*) FROM students"), 4);
    EXPECT_EQ(l.count("SELECT count(*) FROM students WHERE id = 'given_id-1' AND name = 'Ана Колева' AND grade = 2"), 1);
    EXPECT_EQ(l.count("SELECT count(*) FROM students WHERE id = 'p1'"), 1);  // matched, not renamed to "other"
    EXPECT_EQ(l.count("SELECT count(*) FROM students WHERE name = 'Боян Боев' AND length(id) = 36"), 1);

    // Newest first, index 0 is the second import and index 1 the first one, whose rows are
    // compared below.
    const Json roster = l.s.events()[1];
    EXPECT_EQ(roster["kind"], "roster");
    EXPECT_EQ(roster["target"], "students");
    EXPECT_EQ(roster["before"], "null");
    // The event keeps the untrimmed name and the grade as text, although the students table holds
    // the cleaned values.
    EXPECT_EQ(json::parse(roster["after"].get<std::string>()), rows);  // as received
}

TEST(ImportStudents, ARefusedRowLeavesTheRosterAsItWas) {
    // Two messages are told apart. A grade that reads as a whole number but is out of range, such
    // as 3 or the text 0, makes an invalid pupil; 1.5, true or a word cannot be read as a grade at
    // all.
    const struct {
        const char* name;
        const char* row;
        std::string message;
    } cases[] = {
        {"grade 3", R"({"name": "Ана", "grade": 3, "letter": "А"})", "Невалиден ученик"},
        {"grade text 0", R"({"name": "Ана", "grade": "0", "letter": "А"})", "Невалиден ученик"},
        {"Latin A", R"({"name": "Ана", "grade": 1, "letter": "A"})", "Невалиден ученик"},
        {"lower-case letter", R"({"name": "Ана", "grade": 1, "letter": "а"})", "Невалиден ученик"},
        {"letter Ж", R"({"name": "Ана", "grade": 1, "letter": "Ж"})", "Невалиден ученик"},
        {"blank name", R"({"name": " \t", "grade": 1, "letter": "А"})", "Невалиден ученик"},
        {"name not text", R"({"name": 7, "grade": 1, "letter": "А"})", "Невалиден ученик"},
        {"bad id", R"({"name": "Ана", "grade": 1, "letter": "А", "id": "a/b"})", "Невалиден ученик"},
        {"not an object", R"("Ана")", "Невалиден ученик"},
        {"grade unreadable", R"({"name": "Ана", "grade": "първи", "letter": "А"})",
         "Класът на ученика трябва да е цяло число"},
        {"grade a fraction", R"({"name": "Ана", "grade": 1.5, "letter": "А"})",
         "Класът на ученика трябва да е цяло число"},
        {"grade boolean", R"({"name": "Ана", "grade": true, "letter": "А"})",
         "Класът на ученика трябва да е цяло число"},
    };
    for (const auto& c : cases) {
        Ledger l;
        // A valid new pupil precedes the bad row, so the count of 2, the fixture's own pupils,
        // shows that the insert was undone.
        const Json rows = Json::array({Json{{"name", "Нов Ученик"}, {"grade", 1}, {"letter", "Б"}}, Json::parse(c.row)});
        EXPECT_EQ(refusal([&] { import_students(l.s, rows); }), c.message) << c.name;
        EXPECT_EQ(l.count("SELECT count(*) FROM students"), 2) << c.name;
        EXPECT_EQ(l.events("roster"), 0) << c.name;
    }
    Ledger nobody(false);
    // Even an empty list needs an employee, since a roster import writes an audit event whether or
    // not it holds rows.
    EXPECT_EQ(refusal([&] { import_students(nobody.s, Json::array()); }), "Задайте служител в Настройки");
    Ledger l;
    EXPECT_THROW(import_students(l.s, Json::object()), InputError);
}

// ---- the export ----

TEST(Export, ListsLocalSalesAndReferencePurchasesApart) {
    Ledger l;
    const std::string device = l.s.config()["device"];
    // Inserts a sale directly, with a body holding just the members this test needs, so that its
    // source can be chosen freely.
    const auto put = [&](const std::string& id, const std::string& source) {
        const Json sale{{"id", id}, {"student", "p1"}, {"week", kWeek}, {"source", source}, {"revision", 1}};
        l.s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', ?, ?, 1)", id, kWeek,
                   json::storage(sale));
    };
    put("local-1", device);
    put("csv-1", "google-csv");
    put("snap-1", "google-snapshot");
    // A source naming another device still belongs under sales; just the two Google sources go to
    // the reference purchases.
    put("local-2", "other-till");
    // The body is stored as text but must appear in the export as a parsed object.
    l.s.db.run("INSERT INTO requests(id, body) VALUES ('r1', '{\"id\": \"r1\"}')");

    const Json out = export_import::export_ledger(l.s);
    // Collects the member names in output order, so the comparison fixes the layout of the export
    // and not just its contents.
    std::vector<std::string> members;
    for (const auto& [k, v] : out.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"format", "device", "students", "prices", "sales",
                                                 "referencePurchases", "events", "requests"}));
    EXPECT_EQ(out["format"], "tixel-local-v1");
    EXPECT_EQ(out["device"], device);
    EXPECT_EQ(out["prices"], l.s.config()["prices"]);
    EXPECT_EQ(out["students"], l.s.students());
    EXPECT_EQ(out["requests"], Json::parse(R"([{"id": "r1"}])"));
    const auto ids = [](const Json& list) {
        std::vector<std::string> v;
        for (const auto& s : list) v.push_back(s["id"]);
        return v;
    };
    EXPECT_EQ(ids(out["sales"]), (std::vector<std::string>{"local-2", "local-1"}));  // newest first
    EXPECT_EQ(ids(out["referencePurchases"]), (std::vector<std::string>{"snap-1", "csv-1"}));

    // Every audit row with its columns, in the order written.
    const Json events = out["events"];
    // Unlike Store::events(), the export lists the oldest event first, so the roster import at the
    // end of this test lands at index 1.
    ASSERT_EQ(events.size(), 1u);  // the employee setting
    EXPECT_EQ(events[0]["kind"], "settings");
    std::vector<std::string> columns;
    for (const auto& [k, v] : events[0].items()) columns.push_back(k);
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "at", "employee", "kind", "target", "before", "after"}));
    import_students(l.s, Json::array());
    EXPECT_EQ(export_import::export_ledger(l.s)["events"][1]["kind"], "roster");
}

}  // namespace
}  // namespace mealtix
