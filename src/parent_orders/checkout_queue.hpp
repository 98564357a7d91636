#pragma once
// Parent-order checkouts at the till. The feature will grow here; until then only what
// a restore asks of its table.
#include "core/json.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix::sql {
class Database;
}

namespace mealtix::checkout_queue {

// A checkout that is not synced, aborted or rejected.
store_checks::Check open_checkouts_blocker();

// Restore check of an archive's checkouts (given its settings). Their records cannot be
// checked while this till has no checkouts, so an archive that carries the table is
// refused with "Невалиден архив".
void validate_archive(sql::Database& archive, const Json& settings);

}  // namespace mealtix::checkout_queue
