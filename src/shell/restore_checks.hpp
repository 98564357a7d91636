#pragma once
// The restore's blockers and archive checks, each contributed by the module that owns
// its tables, assembled in the one order a refused restore lists them.
#include "ledger/backups.hpp"

namespace mealtix::shell {

backups::RestoreChecks restore_checks();

}  // namespace mealtix::shell
