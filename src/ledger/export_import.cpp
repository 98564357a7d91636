/*
 * Moves the ledger's data in and out: one JSON document holding the whole ledger, a JSON roster of
 * pupils, and a semicolon-separated table of purchases. Both imports call store.employee first and
 * write through a single store.atomic_write, so the first bad row throws out of the entire import.
 * The purchase import finds pupils in the stored roster, so the roster has to be imported before
 * it. Each imported sale carries a source mark, and the export reads that mark to list such sales
 * apart from the others.
 */
#include "ledger/export_import.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::export_import {

namespace {

// This value is stored in the sales that import_csv writes. Changing it would make export_ledger
// list the sales already stored as ordinary ones.
constexpr std::string_view kCsvSource = "google-csv";
constexpr std::string_view kSnapshotSource = "google-snapshot";

// The type checks come first because reading a missing key of a const Json is undefined, and
// get_ref throws on a value that is not a string. A sale without a source text counts as an
// ordinary one.
bool reference_source(const Json& sale) {
    if (!sale.is_object() || !sale.contains("source") || !sale["source"].is_string()) return false;
    const auto& source = sale["source"].get_ref<const std::string&>();
    return source == kCsvSource || source == kSnapshotSource;
}

// 1 to 100 of A-Z, a-z, digits, '_' and '-'.
bool valid_identifier(std::string_view id) { return text::is_identifier(id, 1, 100); }

// ---- roster ----

const char* const kBadPupil = "Невалиден ученик";

// A whole number, or text of one; nullopt for anything else (booleans included).
std::optional<std::int64_t> whole_number(const Json& v) {
    // Unsigned values must be handled first, since is_number_integer is true for them as well. The
    // cap keeps a huge number from wrapping in the cast: 18446744073709551615 would turn into -1,
    // but gives 1000000, which the grade check refuses.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000000));
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // d != d catches NaN. The range is tested before the cast because casting a double outside
        // the int64 range is undefined. 2.0 passes and gives 2; 2.5 differs from its truncated
        // value and is refused.
        if (d != d || d < -1e6 || d > 1e6 || d != static_cast<double>(static_cast<std::int64_t>(d)))
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = text::strip(v.get<std::string>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // A lone sign or an empty text has no digits left here. At most 12 digits, leading zeros
    // included, keep n far from overflow. " +2 " gives 2 and "-" gives nullopt.
    if (i == s.size() || s.size() - i > 12) return std::nullopt;
    std::int64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
}

// The letters are Cyrillic capitals of two bytes each in UTF-8, so whole strings are compared. A
// lower-case letter or a Latin look-alike does not match.
bool valid_letter(const std::string& letter) {
    static const std::array<std::string, 6> letters = {"А", "Б", "В", "Г", "Д", "Е"};
    for (const auto& l : letters)
        if (letter == l) return true;
    return false;
}

struct RosterRow {
    std::string name;
    std::int64_t grade = 0;
    std::string letter;
    std::string id;  // empty when none was given
};

// Turns one roster entry into checked fields or throws; check_pupil and import_students share it,
// so both accept the same rows. A missing key reads as null and fails its type check, except for
// id, which may be absent, null or empty. A grade that is no whole number raises InputError, while
// a whole number other than 1 or 2, such as 3, raises RuleError.
RosterRow read_roster_row(const Json& row) {
    if (!row.is_object()) throw RuleError(kBadPupil);
    RosterRow r;
    const Json name = row.value("name", Json());
    if (!name.is_string()) throw RuleError(kBadPupil);
    r.name = text::strip(name.get<std::string>());

    const Json grade = row.value("grade", Json());
    const auto number = whole_number(grade);
    if (!number) throw InputError("Класът на ученика трябва да е цяло число");
    r.grade = *number;

    const Json letter = row.value("letter", Json());
    if (!letter.is_string()) throw RuleError(kBadPupil);
    r.letter = letter.get<std::string>();

    const Json id = row.value("id", Json());
    if (!id.is_null() && !id.is_string()) throw RuleError(kBadPupil);
    if (id.is_string()) r.id = id.get<std::string>();

    // The name has been stripped by now, so one made of blanks is refused as empty. The letter and
    // the id are tested exactly as given, with no stripping.
    if (r.name.empty() || (r.grade != 1 && r.grade != 2) || !valid_letter(r.letter) ||
        (!r.id.empty() && !valid_identifier(r.id)))
        throw RuleError(kBadPupil);
    return r;
}

// ---- purchase CSV ----

const char* const kUnconfirmed = "Импортът приема само изрично потвърдени покупки; проверете статуса";
const char* const kBadSaleId = "Липсва или е невалиден Sale ID";
const char* const kUnknownPupil = "Първо импортирайте учениците с точните имена: ";
const char* const kBadAmount = "Невалидна сума";

// The order fixes the order of a sale's days array, with Monday at index 0. The names are also the
// first part of the column headers that import_csv looks up, so they must match the sheet's
// spelling.
const std::array<std::string, 5> kWeekdays = {"Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък"};

bool confirmed(const std::string& status) {
    return status == "Синхронизирана" || status == "Синхронизирано" || status == "Потвърдена" ||
           status == "OK";
}

// An empty result means no lunch. An unknown code throws instead of counting as none, and the
// message shows the cell as it was written.
std::string lunch_of(const std::string& cell) {
    const std::string code = text::strip(cell);
    if (code.empty() || code == "—") return "";
    if (code == "Обяд") return "Обяд";
    if (code == "П") return "Пържола";
    if (code == "КФ") return "Кюфте";
    if (code == "КБ") return "Кебапче";
    throw RuleError("Непознат код за обяд в CSV файла: " + cell);
}

// The amount's characters: digits, ',' and '.' as they are, 'B' for a blank (any
// white space, no-break ones too), 'E' for the euro sign, '?' for anything else.
std::string amount_symbols(std::string_view cell) {
    std::string out;
    for (std::size_t at = 0; at < cell.size();) {
        char32_t c = 0;
        // Bytes that do not decode give one '?' each. No step of cents_of accepts '?', so such an
        // amount is refused. Using one char per code point lets cents_of walk the result by index.
        if (!text::next_code_point(cell, at, c)) {
            out += '?';
            ++at;
        } else if ((c >= '0' && c <= '9') || c == ',' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += text::is_space(c) ? 'B' : c == U'\u20AC' ? 'E' : '?';
        }
    }
    return out;
}

// The amount in cents. Only what the sheet writes around a number is dropped: blanks
// and one euro sign before or after it. What remains must be digits, optionally
// grouped by thousands with single blanks ("1 234"), and at most one decimal comma or
// point followed by digits; a sign, an exponent or any other character is refused.
// The decimal must be a whole number of cents.
std::int64_t cents_of(const std::string& cell) {
    // For example "€ 1 234,5" becomes "EB1B234,5" and is trimmed to "1B234,5". The whole part
    // collects "1234", the fraction "5" is padded to "50", and the result is 123450.
    std::string symbols = amount_symbols(cell);
    if (std::count(symbols.begin(), symbols.end(), 'E') > 1) throw RuleError(kBadAmount);
    const auto first = symbols.find_first_not_of("BE");
    if (first == std::string::npos) throw RuleError(kBadAmount);
    // Only the ends are trimmed. A euro sign between digits stays in, stops the digit loop below
    // and is refused as a wrong separator.
    symbols = symbols.substr(first, symbols.find_last_not_of("BE") + 1 - first);

    std::string whole, fraction;
    std::size_t i = 0, group = 0;
    bool grouped = false;
    for (; i < symbols.size(); ++i) {
        const char c = symbols[i];
        if (c >= '0' && c <= '9') {
            whole += c;
            ++group;
        } else if (c == 'B') {
            // A thousands blank: 1 to 3 digits first, then exactly 3 between blanks.
            if (group == 0 || group > 3 || (grouped && group != 3)) throw RuleError(kBadAmount);
            grouped = true;
            group = 0;
        } else {
            break;
        }
    }
    // The last group is closed by the end or the decimal mark, not by a blank, so it is checked
    // here: "1 23" fails with a group of 2. An amount without a whole part, such as ",50", is
    // refused too.
    if (whole.empty() || (grouped && group != 3)) throw RuleError(kBadAmount);
    if (i < symbols.size()) {
        if (symbols[i] != ',' && symbols[i] != '.') throw RuleError(kBadAmount);
        fraction = symbols.substr(i + 1);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos)
            throw RuleError(kBadAmount);
    }
    // Trailing zeros do not make a fraction of a cent.
    while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
    // "12,340" has been cut to "34" by now and gives 1234, while "12,345" still has three digits
    // and is refused.
    if (fraction.size() > 2) throw RuleError(kBadAmount);
    while (fraction.size() < 2) fraction += '0';
    const std::size_t lead = whole.find_first_not_of('0');
    const std::string significant = lead == std::string::npos ? "" : whole.substr(lead);
    // Leading zeros are not counted. 15 digits plus the two of the fraction make at most 17, which
    // fits in int64, so the sum below cannot overflow.
    if (significant.size() > 15) throw RuleError(kBadAmount);
    std::int64_t cents = 0;
    for (const char c : significant + fraction) cents = cents * 10 + (c - '0');
    return cents;
}

// A stored pupil with both spellings under which a purchase row may name them. They are worked out
// once per import, before the rows are read.
struct Pupil {
    Json record;
    std::string full;   // normalized full name
    std::string short_; // normalized first and last word
};

// Applied to the typed name; the pupils' names go through the same collapse and casefold, so
// spacing and letter case do not affect a match.
std::string normalized(std::string_view s) { return text::casefold(text::collapse(s)); }

// Expects collapsed text, since it splits on single spaces. "A B C" gives "A C", and a single word
// "A" is doubled to "A A".
std::string first_and_last(const std::string& collapsed) {
    const auto first_end = collapsed.find(' ');
    if (first_end == std::string::npos) return collapsed + " " + collapsed;
    return collapsed.substr(0, first_end) + " " + collapsed.substr(collapsed.rfind(' ') + 1);
}

// One data row with its fields looked up by column name; a column missing from the
// header or from the row fails the import.
class CsvRow {
public:
    CsvRow(const std::map<std::string, std::size_t>& columns, const std::vector<std::string>& fields,
           std::size_t line)
        : columns_(columns), fields_(fields), line_(line) {}
    const std::string& operator[](const std::string& name) const {
        const auto at = columns_.find(name);
        if (at == columns_.end()) throw RuleError("Липсва колона „" + name + "“ в CSV файла");
        // A row can have fewer fields than the header, and this keeps the index inside the row.
        if (at->second >= fields_.size())
            throw RuleError("Непълен ред " + std::to_string(line_) + " в CSV файла: липсва „" + name + "“");
        return fields_[at->second];
    }

private:
    // The row only borrows the header map and the fields, so it must not outlive them. import_csv
    // makes one for each line while both stay in place.
    const std::map<std::string, std::size_t>& columns_;
    const std::vector<std::string>& fields_;
    std::size_t line_;
};

}  // namespace

Json export_ledger(Store& store) {
    const Json config = store.config();
    Json sales = Json::array();
    Json reference = Json::array();
    for (auto& sale : store.sales()) (reference_source(sale) ? reference : sales).push_back(sale);

    // The audit log in the order it was written.
    Json events = Json::array();
    auto q = store.db.prepare("SELECT * FROM events ORDER BY rowid");
    while (q.step()) {
        Json e = Json::object();
        // SQL nulls stay null, and other values are exported as text whatever their column type.
        // The keys are the column names, so a column added to the table shows up in the export by
        // itself.
        for (int i = 0; i < q.columns(); ++i) e[q.name(i)] = q.is_null(i) ? Json(nullptr) : Json(q.text(i));
        events.push_back(std::move(e));
    }

    Json out = Json::object();
    out["format"] = "tixel-local-v1";
    // A setting missing from the config is written as null, so the key itself is still there.
    out["device"] = config.value("device", Json());
    out["students"] = store.students();
    out["prices"] = config.value("prices", Json());
    out["sales"] = std::move(sales);
    out["referencePurchases"] = std::move(reference);
    out["events"] = std::move(events);
    out["requests"] = store.requests();
    return out;
}

// Runs the import's checks on one entry and drops the result; a bad entry is reported by the
// exception.
void check_pupil(const Json& row) { read_roster_row(row); }

void import_students(Store& store, const Json& students) {
    store.employee();
    if (!students.is_array()) throw InputError("Липсва списък с ученици");
    store.atomic_write([&] {
        for (const Json& row : students) {
            const RosterRow r = read_roster_row(row);
            std::string id;
            auto q = store.db.prepare(
                "SELECT id FROM students WHERE name = ? AND grade = ? AND letter = ? ORDER BY rowid LIMIT 1");
            q.bind_all(r.name, r.grade, r.letter);
            // An exact match on name, grade and letter wins over the id in the row, so importing
            // the same roster again keeps the stored ids. The row's own id comes next, and a new
            // one is made only when neither exists.
            if (q.step()) id = q.text(0);
            else if (!r.id.empty()) id = r.id;
            else id = uid();
            store.db.run("INSERT OR REPLACE INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id,
                         r.name, r.grade, r.letter);
        }
        // The log gets the list as it was received, before names are stripped or ids are chosen.
        store.log("roster", "students", nullptr, students);
    });
}

int import_csv(Store& store, const Json& text, const Json& week) {
    store.employee();
    if (!week.is_string()) throw InputError("Изберете понеделник");
    // The week comes from the caller and not from the table, so the sales of one import all share
    // it.
    const std::string monday_text = monday(week.get<std::string>());
    if (!text.is_string()) throw InputError("Липсва текстът на CSV файла");

    const auto table = read_csv(text.get<std::string>());
    // An empty text has no header row and imports nothing, without an error.
    if (table.empty()) return 0;
    std::map<std::string, std::size_t> columns;
    // Header names are stripped, so padding in the sheet does no harm. emplace keeps the first of
    // two columns with the same name.
    for (std::size_t i = 0; i < table[0].size(); ++i) columns.emplace(text::strip(table[0][i]), i);

    std::vector<Pupil> pupils;
    for (const auto& s : store.students()) {
        const std::string collapsed = text::collapse(s["name"].get<std::string>());
        pupils.push_back({s, text::casefold(collapsed), text::casefold(first_and_last(collapsed))});
    }

    return store.atomic_write([&] {
        int count = 0;
        for (std::size_t line = 1; line < table.size(); ++line) {
            if (table[line].empty()) continue;  // a blank line
            // line + 1 counts rows from 1 with the header as the first, for use in error messages.
            // Blank lines are counted as well, because read_csv keeps them as empty rows.
            const CsvRow row(columns, table[line], line + 1);

            if (!confirmed(row["Синхронизация"])) throw RuleError(kUnconfirmed);

            const std::string sale_id = text::strip(row["Sale ID"]);
            if (!valid_identifier(sale_id)) throw RuleError(kBadSaleId);
            {
                auto q = store.db.prepare("SELECT 1 FROM sales WHERE id = ?");
                q.bind(1, sale_id);
                // A sale already stored is skipped, so a file can be imported again after rows
                // were added to it. The stored sale is not updated, and the rest of the row is not
                // checked. A repeated id within the file is skipped too, since the earlier row has
                // been inserted by then.
                if (q.step()) continue;
            }

            const std::string cls = text::strip(row["Клас"]);
            if (cls.empty()) throw RuleError("Липсва клас в CSV файла за " + row["Ученик"]);
            const std::int64_t grade = cls.front() == '2' ? 2 : 1;
            // The letter is the last code point of the class text.
            std::size_t last = cls.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(cls[last]) & 0xC0) == 0x80) --last;
            // For "2Б" the walk back steps over the last byte, a UTF-8 continuation byte, and
            // stops at the lead byte, so the whole letter is taken and not half of it.
            const std::string letter = cls.substr(last);

            const std::string& typed = row["Ученик"];
            const std::string wanted = normalized(typed);
            const Json* match = nullptr;
            int matches = 0;
            for (const auto& p : pupils) {
                if (p.record["grade"].get<std::int64_t>() != grade || p.record["letter"] != letter) continue;
                if (p.full == wanted || p.short_ == wanted) {
                    // The pointer stays valid because pupils is not changed after it was filled.
                    match = &p.record;
                    ++matches;
                }
            }
            // No match and several matches are both refused, so a purchase is not booked to a
            // guessed pupil. A full name has no priority over a short one: with "A B" and "A C B"
            // in one class, a typed "A B" matches both.
            if (matches != 1) throw RuleError(kUnknownPupil + typed);

            Json days = Json::array();
            for (const auto& day : kWeekdays) {
                Json d = Json::object();
                d["lunch"] = lunch_of(row[day + " обяд"]);
                // Any other text means no snack, whereas an unknown lunch code stops the import.
                d["snack"] = text::strip(row[day + " закуска"]) == "Закуска";
                days.push_back(std::move(d));
            }

            const std::int64_t total = cents_of(row["Сума"]);

            Json sale = Json::object();
            sale["id"] = sale_id;
            sale["student"] = (*match)["id"];
            // The id and name come from the roster record, so the sale carries the roster's
            // spelling and not the typed one.
            sale["name"] = (*match)["name"];
            sale["grade"] = grade;
            sale["letter"] = letter;
            sale["week"] = monday_text;
            sale["days"] = std::move(days);
            // The total is taken from the sheet and not worked out from prices, so no price list
            // is stored with the sale.
            sale["prices"] = nullptr;
            sale["total"] = total;
            sale["status"] = "active";
            sale["revision"] = 1;
            sale["source"] = kCsvSource;
            sale["created"] = row["Дата и час"];
            sale["employee"] = row["Служител"];
            sales::insert_row(store, sale);
            store.log("import", sale_id, nullptr, sale);
            ++count;
        }
        // Counts the sales inserted; blank lines and ids already stored are left out.
        return count;
    });
}

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    // Drops the UTF-8 byte order mark. Left in, it would become part of the first header, and a
    // quote right after it would no longer stand at the start of a field.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool in_row = false;       // something of the current line was read
    bool field_start = true;   // nothing of the current field was read
    std::size_t i = 0;
    const std::size_t n = text.size();

    // Closes the current line. A line from which nothing was read gives an empty row, while a lone
    // ";" gives two empty fields. The clear calls bring the moved-from strings and vectors back to
    // a known empty state.
    const auto end_line = [&] {
        if (in_row) row.push_back(std::move(field));
        rows.push_back(std::move(row));
        row.clear();
        field.clear();
        in_row = false;
        field_start = true;
    };

    while (i < n) {
        const char c = text[i];
        if (c == '"' && field_start) {
            // A quoted field: up to the closing quote, "" standing for one quote.
            // Anything after the closing quote is kept as written.
            in_row = true;
            field_start = false;
            ++i;
            bool closed = false;
            while (i < n) {
                if (text[i] == '"') {
                    // The pair is tested before the single quote is taken as the end, so "a""b" in
                    // quotes reads as a"b. Separators and line breaks inside the quotes are plain
                    // text.
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                field += text[i++];
            }
            if (!closed) throw InputError("Незатворени кавички в CSV файла");
        } else if (c == ';') {
            row.push_back(std::move(field));
            field.clear();
            in_row = true;
            // A quote may open a field again after the separator. in_row is set as well, so a line
            // ending in ";" keeps its last, empty field.
            field_start = true;
            ++i;
        } else if (c == '\n') {
            end_line();
            ++i;
        } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            end_line();
            i += 2;
        } else {
            // A quote in the middle of a field and a '\r' not followed by '\n' also end up here
            // and are kept as text.
            field += c;
            in_row = true;
            field_start = false;
            ++i;
        }
    }
    // Adds a last line that has no line break. After a final line break in_row is false, so no
    // extra empty row is added.
    if (in_row) end_line();
    return rows;
}

}  // namespace mealtix::export_import
