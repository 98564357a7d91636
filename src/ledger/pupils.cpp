/*
 * Matches a typed name and class to one stored pupil and, when asked, creates the pupil if nobody
 * matches. resolve parses the class, folds the name and compares it with the aliases of the pupils
 * in that class, taken from the caller's Index or else from the students table. Both routes build
 * aliases with the same function and skip names that are not valid UTF-8. An Index is a snapshot:
 * resolve adds the pupils it creates, while rows inserted elsewhere have to be added with
 * index_student.
 */
#include "ledger/pupils.hpp"

#include <mutex>
#include <set>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/store.hpp"

namespace mealtix::pupils {

namespace {

const char* const kBadClass = "Въведете правилен клас";
const char* const kBadName = "Невалидно име";

// The class letters a pupil may have, in upper case.
const std::set<std::string>& letters() {
    // Cyrillic capitals, so a Latin "A" that looks the same is refused.
    static const std::set<std::string> values = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
    return values;
}

// Filled by read_class, which keeps grade within 1 to 12 and letter to one of letters().
struct Class {
    std::int64_t grade;
    std::string letter;
};

// The whole text must be an optional grade 1 to 12 and one letter; no grade is grade 1.
Class read_class(const Json& typed) {
    if (!typed.is_string()) throw RuleError(kBadClass);
    if (!text::valid_utf8(typed.get_ref<const std::string&>())) throw RuleError(kBadClass);
    const std::string value = text::upper(text::strip(typed.get<std::string>()));
    if (value.empty()) throw RuleError(kBadClass);
    // The letter is the last code point; every Cyrillic capital takes two bytes.
    std::size_t start = value.size();
    // Steps back over UTF-8 continuation bytes (10xxxxxx). "2Б" is the bytes 32 D0 91: start goes
    // from 3 to 2, then to 1 at D0, leaving "2" as the grade and "Б" as the letter. The empty
    // check above keeps the first --start from wrapping.
    do {
        --start;
    } while (start > 0 && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80);
    const std::string letter = value.substr(start);
    const std::string grade = value.substr(0, start);
    if (!letters().count(letter)) throw RuleError(kBadClass);
    // Compared as exact text, so "0", "01", "13" and "2 " (from "2 Б") are refused and std::stoll
    // below gets plain digits that fit.
    static const std::set<std::string> grades = {"",  "1", "2", "3",  "4",  "5", "6",
                                                 "7", "8", "9", "10", "11", "12"};
    if (!grades.count(grade)) throw RuleError(kBadClass);
    return {grade.empty() ? 1 : std::stoll(grade), letter};
}

// The folded full name comes first, then first plus last word: "Иван Георгиев Петров" gives "иван
// георгиев петров" and "иван петров". One-word and two-word names have just the full form.
std::vector<std::string> compute_aliases(const std::string& name) {
    const std::string full = normalized(name);
    std::vector<std::string> out = {full};
    // Collapsed before splitting, so a leading blank cannot make the first word empty and tabs
    // count as separators too.
    const std::string words = text::collapse(name);
    const auto first_end = words.find(' ');
    if (first_end != std::string::npos) {
        const std::string shortened = normalized(words.substr(0, first_end) + " " + words.substr(words.rfind(' ') + 1));
        if (shortened != full) out.push_back(shortened);
    }
    return out;
}

// Every sale folds the names of a whole class; the folding is pure, so the process
// keeps the results of the names it has seen (a school's roster, bounded).
std::vector<std::string> aliases(const std::string& name) {
    static std::mutex guard;
    static std::unordered_map<std::string, std::vector<std::string>> seen;
    constexpr std::size_t kLimit = 20000;
    {
        // The lock covers the lookup and the copy of the hit, but not the folding below. Two
        // threads may therefore fold the same name at once; emplace keeps the first result, and
        // both are equal.
        const std::lock_guard lock(guard);
        if (const auto hit = seen.find(name); hit != seen.end()) return hit->second;
    }
    std::vector<std::string> out = compute_aliases(name);
    const std::lock_guard lock(guard);
    // Emptied as a whole before the insert, so the map stays within kLimit entries. Callers hold
    // copies, which the clear does not touch.
    if (seen.size() >= kLimit) seen.clear();
    seen.emplace(name, out);
    return out;
}

Json pupil_json(const std::string& id, const std::string& name, std::int64_t grade, const std::string& letter) {
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["grade"] = grade;
    p["letter"] = letter;
    return p;
}

// The pupils of one class that carry the alias, each once.
std::vector<Json> candidates(Store& store, const Class& c, const std::string& query, Index* index) {
    std::vector<Json> found;
    std::set<std::string> seen;
    // Filters by id, so a pupil indexed twice under one key does not look like two matches and
    // make resolve report an ambiguity.
    const auto add = [&](const Json& pupil) {
        const std::string id = pupil.value("id", std::string());
        if (seen.insert(id).second) found.push_back(pupil);
    };
    // A given index replaces the table completely: a key it lacks means no match, even if the row
    // exists in the database.
    if (index) {
        const auto hit = index->entries.find({c.grade, c.letter, query});
        if (hit != index->entries.end())
            for (const Json& pupil : hit->second) add(pupil);
        return found;
    }
    auto q = store.db.prepare("SELECT id, name, grade, letter FROM students WHERE grade = ? AND letter = ? ORDER BY rowid");
    q.bind_all(c.grade, c.letter);
    while (q.step()) {
        const std::string name = q.text(1);
        if (!text::valid_utf8(name)) continue;
        for (const std::string& alias : aliases(name)) {
            if (alias == query) {
                add(pupil_json(q.text(0), name, q.integer(2), q.text(3)));
                break;
            }
        }
    }
    return found;
}

}  // namespace

// The sign is written apart from the digits, so -5 keeps its minus although its whole part is 0:
// magnitude 5, rest 5, "-0,05 €".
std::string euro(std::int64_t cents) {
    const bool negative = cents < 0;
    // Unsigned, so that the most negative value has a magnitude too.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    const std::uint64_t rest = magnitude % 100;
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += ',';
    out += static_cast<char>('0' + rest / 10);
    out += static_cast<char>('0' + rest % 10);
    out += " €";
    return out;
}

// A missing or wrongly typed field falls back to grade 1 or an empty letter instead of throwing; a
// grade stored as the text "2" counts as missing.
std::string cls(const Json& record) {
    std::int64_t grade = 1;
    std::string letter;
    if (record.is_object()) {
        const auto g = record.find("grade");
        if (g != record.end() && g->is_number_integer()) grade = g->get<std::int64_t>();
        const auto l = record.find("letter");
        if (l != record.end() && l->is_string()) letter = l->get<std::string>();
    }
    return grade == 1 ? letter : std::to_string(grade) + letter;
}

std::string normalized(std::string_view text) { return text::casefold(text::collapse(text)); }

// Files a copy of the pupil under each alias, and silently passes over records without a usable
// name, grade or letter. The letter is taken as it stands, so it has to be the upper-case form
// that read_class produces to be found.
void index_student(Index& index, const Json& pupil) {
    if (!pupil.is_object()) return;
    const auto name = pupil.find("name");
    const auto grade = pupil.find("grade");
    const auto letter = pupil.find("letter");
    if (name == pupil.end() || !name->is_string() || !text::valid_utf8(name->get_ref<const std::string&>()) ||
        grade == pupil.end() || !grade->is_number_integer() || letter == pupil.end() || !letter->is_string())
        return;
    for (const std::string& alias : aliases(name->get<std::string>()))
        index.entries[{grade->get<std::int64_t>(), letter->get<std::string>(), alias}].push_back(pupil);
}

Index student_index(Store& store) {
    Index index;
    for (const Json& pupil : store.students()) index_student(index, pupil);
    return index;
}

// The class is parsed first, so a bad class is refused whatever the name is. A single match is
// returned even with create set, and several matches are refused in both modes, so a new pupil
// arises only when nobody in the class carries the alias.
Json resolve(Store& store, const Json& name, const Json& letter, bool create, Index* index) {
    const Class c = read_class(letter);
    if (!name.is_string() || !text::valid_utf8(name.get_ref<const std::string&>())) {
        if (create) throw RuleError(kBadName);
        return nullptr;
    }
    const std::string& typed = name.get_ref<const std::string&>();
    const std::string query = normalized(typed);
    const std::vector<Json> found = candidates(store, c, query, index);
    if (found.size() == 1) return found.front();
    if (found.size() > 1) throw RuleError("Името е нееднозначно. Изберете пълното име на ученика.");
    if (!create) return nullptr;

    // The stored name is checked as well as the typed one, so that a formula never
    // reaches a spreadsheet through a leading blank.
    const std::string stored = text::collapse(typed);
    const auto formula = [](const std::string& s) {
        return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '@' || s[0] == '-');
    };
    // The length is counted on the typed text, blanks included: 60 blanks and 61 letters make 121
    // and are refused, though the stored name would have 61. These checks come after the search,
    // so they do not stop an existing pupil from being found.
    if (query.empty() || text::length(typed) > 120 || formula(typed) || formula(stored)) throw RuleError(kBadName);

    const Json pupil = pupil_json(uid(), stored, c.grade, c.letter);
    store.atomic_write([&] {
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", pupil["id"].get<std::string>(),
                     stored, c.grade, c.letter);
        store.db.run("INSERT INTO ad_hoc(id) VALUES (?)", pupil["id"].get<std::string>());
    });
    // Done after the write, so an exception from it leaves the index unchanged. Without this step,
    // a later call with the same index would miss the new pupil and insert a second one.
    if (index) index_student(*index, pupil);
    return pupil;
}

}  // namespace mealtix::pupils
