#pragma once
// Staff notes of this till: short texts, ticked off or deleted, never audited, queued
// or sent anywhere. Every save names the revision its window started from and is
// idempotent by a mutation identifier chosen by the page.
#include "core/json.hpp"

namespace mealtix {
class Store;
namespace sql {
class Database;
}
}  // namespace mealtix

namespace mealtix::notes_store {

// POST /api/notes-list: every note, `deleted` filled in as false where absent;
// an empty list while the table does not exist yet.
Json rows(Store& store);

// POST /api/notes-save (the whole body {mutationId, note, expectedRevision}): the stored
// note. Owns its BEGIN IMMEDIATE transaction; refuses while one is already open.
Json save(Store& store, const Json& command);

// Restore check of an archive's notes; an archive without the table passes.
void validate_archive(sql::Database& archive);

// The checks of a note's own members (id, text, student, done, deleted).
void validate(const Json& note);

}  // namespace mealtix::notes_store
