#pragma once
// What the queues' owners contribute to the layers below them: the restore's blockers
// and archive checks, in the one order a refused restore lists them, and the tests of
// work still waiting for Google, in the order the poller asks them.
#include "ledger/backups.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix::shell {

backups::RestoreChecks restore_checks();
store_checks::Checks pending_checks();

}  // namespace mealtix::shell
