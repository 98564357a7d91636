/*
 * Keeps staff notes as JSON rows in an SQLite table and guards each save with a revision and a
 * mutation id. save checks the whole command first, then reads, compares and writes the row inside
 * one transaction. A repeat of the last mutation returns the stored note; a save from another
 * revision is refused. The same validate serves saves and the check of an archive, which also
 * tests the members that save adds.
 */
#include "bridge/notes_store.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "ledger/store.hpp"

namespace mealtix::notes_store {

namespace {

const char* const kTable =
    "CREATE TABLE IF NOT EXISTS staff_notes (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
    "body TEXT NOT NULL)";
const char* const kConflict =
    "Бележката е променена в друг прозорец. Текстът ти е запазен като чернова; прегледай бележките отново.";
const char* const kDamaged = "Повредена бележка в архива";

// 10 to 100 of A-Z, a-z, digits, '_' and '-'.
bool valid_id(const Json& v) {
    if (!v.is_string()) return false;
    return text::is_identifier(v.get_ref<const std::string&>(), 10, 100);
}

bool text_of(const Json& v, std::size_t min, std::size_t max) {
    if (!v.is_string()) return false;
    // Counts characters, so 4000 Cyrillic letters are within a limit of 4000 although they take
    // 8000 bytes.
    const std::size_t n = text::length(v.get_ref<const std::string&>());
    return n >= min && n <= max;
}

bool has_table(sql::Database& db) {
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'staff_notes'");
    return q.step();
}

// The note's own content as it is stored: id, text, student, done, deleted.
Json content(const Json& note) {
    // Reads id, text and done without checks, so the note must have passed validate. Members not
    // copied here are not stored.
    Json out = Json::object();
    out["id"] = note["id"];
    out["text"] = note["text"];
    const Json student = note.value("student", Json());
    if (student.is_null()) {
        out["student"] = nullptr;
    } else {
        // A fixed member order, so that a repeated save compares equal as stored.
        out["student"] = Json{{"name", student["name"]}, {"className", student["className"]}};
    }
    out["done"] = note["done"];
    // Written out even when absent, so a repeat that says false equals one that says nothing.
    out["deleted"] = note.value("deleted", false);
    return out;
}

// Order of object members does not matter.
bool same(const Json& a, const Json& b) { return json::sorted(a) == json::sorted(b); }

}  // namespace

void validate(const Json& note) {
    if (!note.is_object() || !valid_id(note.value("id", Json()))) throw RuleError("Невалидна бележка");

    const Json body = note.value("text", Json());
    // Text of blanks alone is refused, but the length is taken with surrounding blanks included.
    if (!body.is_string() || text::strip(body.get_ref<const std::string&>()).empty() || !text_of(body, 1, 4000))
        throw RuleError("Въведи бележка до 4000 знака");

    const Json student = note.value("student", Json());
    if (!student.is_null()) {
        // Two members, both of them known, leaves no room for others. The contains tests come
        // before the members are read.
        const bool ok = student.is_object() && student.size() == 2 && student.contains("name") &&
                        student.contains("className") && text_of(student["name"], 1, 200) &&
                        text_of(student["className"], 1, 200);
        if (!ok) throw RuleError("Невалиден ученик за бележката");
    }

    // done is required, while deleted may be absent; if present it must be a boolean, so null is
    // refused.
    if (!note.value("done", Json()).is_boolean() || (note.contains("deleted") && !note["deleted"].is_boolean()))
        throw RuleError("Невалиден статус на бележката");
}

Json rows(Store& store) {
    Json out = Json::array();
    if (!store.has_table("staff_notes")) return out;
    auto q = store.db.prepare("SELECT body FROM staff_notes ORDER BY rowid");
    while (q.step()) {
        Json note = json::parse(q.text(0));
        if (note.is_object() && !note.contains("deleted")) note["deleted"] = false;
        out.push_back(std::move(note));
    }
    return out;
}

Json save(Store& store, const Json& command) {
    if (!command.is_object() || !valid_id(command.value("mutationId", Json())))
        throw RuleError("Невалиден номер на промяната");
    const Json note = command.value("note", Json());
    validate(note);

    const Json expected_json = command.value("expectedRevision", Json());
    // Unsigned values skip the sign test, because a very large one read as signed could look
    // negative. 1.0 and false are not integers here.
    if (!expected_json.is_number_integer() ||
        (!expected_json.is_number_unsigned() && expected_json.get<std::int64_t>() < 0))
        throw RuleError("Невалидна версия на бележката");
    // A revision beyond any that can be stored never matches one.
    const std::uint64_t wide = expected_json.get<std::uint64_t>();
    // The largest 64-bit value is turned away too, since expected + 1 would overflow. -1 matches
    // neither 0, which stands for a new note, nor the revisions from 1 up that save writes.
    const std::int64_t expected =
        wide >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                    : static_cast<std::int64_t>(wide);

    if (store.db.in_transaction()) throw RuleError("Изчакай започналия запис");

    const std::string mutation = command["mutationId"].get<std::string>();
    return store.atomic_write([&] {
        // Comes after the checks, so a command they refuse does not create the table.
        store.db.exec(kTable);
        Json stored;
        // Stays 0 when there is no row, so a new note has to be saved with expectedRevision 0.
        std::int64_t stored_revision = 0;
        {
            auto q = store.db.prepare("SELECT revision, body FROM staff_notes WHERE id = ?");
            q.bind(1, note["id"].get<std::string>());
            if (q.step()) {
                stored_revision = q.integer(0);
                stored = json::parse(q.text(1));
            }
        }

        const Json next = content(note);
        // Has to come before the revision check: a repeat still names the old revision and would
        // be refused as a conflict. The row holds just its latest mutation id, so a repeat is
        // recognised until the next change.
        if (stored.is_object() && stored.value("mutationId", Json()) == mutation) {
            for (const auto& [key, value] : next.items())
                if (!same(stored.value(key, Json(false)), value))
                    throw RuleError("Същият номер е използван за друга промяна");
            return stored;
        }

        if (stored_revision != expected) throw RuleError(kConflict);

        const std::string now = clock::utc_stamp(store.now());
        Json saved = next;
        saved["revision"] = expected + 1;
        saved["mutationId"] = mutation;
        // The creation time carries over from the stored note; a new note, or one without a text
        // there, gets the present time.
        const Json created = stored.is_object() ? stored.value("createdAt", Json()) : Json();
        saved["createdAt"] = created.is_string() ? created : Json(now);
        saved["updatedAt"] = now;
        // The revision goes into the column, which the next save compares, and into the body,
        // which callers see, so the two must agree. Replacing gives the row a new rowid, so a
        // changed note moves to the end of rows.
        store.db.run("INSERT OR REPLACE INTO staff_notes(id, revision, body) VALUES (?, ?, ?)",
                     saved["id"].get<std::string>(), expected + 1, json::storage(saved));
        return saved;
    });
}

void validate_archive(sql::Database& archive) {
    if (!has_table(archive)) return;
    auto q = archive.prepare("SELECT body FROM staff_notes ORDER BY rowid");
    while (q.step()) {
        // Broken JSON becomes null and is reported as a damaged note, not as a parse error.
        const Json note = json::parse_or_null(q.text(0));
        if (!note.is_object()) throw RuleError(kDamaged);
        validate(note);
        const Json revision = note.value("revision", Json());
        // Each kind of integer is read in its own type; 0 fails because saved revisions begin at
        // 1.
        const bool revision_ok = revision.is_number_integer() &&
                                 (revision.is_number_unsigned() ? revision.get<std::uint64_t>() >= 1 : revision.get<std::int64_t>() >= 1);
        if (!revision_ok || !valid_id(note.value("mutationId", Json()))) throw RuleError(kDamaged);
        for (const char* key : {"createdAt", "updatedAt"}) {
            const Json at = note.value(key, Json());
            if (!at.is_string() || !clock::parse_iso(at.get_ref<const std::string&>())) throw RuleError(kDamaged);
        }
    }
}

}  // namespace mealtix::notes_store
