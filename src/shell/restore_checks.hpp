#pragma once
// What the queues' owners contribute to the layers below them: the restore's blockers
// and archive checks, in the one order a refused restore lists them, the tests of
// work still waiting for Google, in the order the poller asks them, and the queues of
// the sync overview.
#include "google/sync_overview.hpp"
#include "ledger/backups.hpp"
#include "ledger/store_checks.hpp"

namespace mealtix::shell {

backups::RestoreChecks restore_checks();
store_checks::Checks pending_checks();
// The queues the sync overview joins, each contributed by its owner.
sync_overview::Queues overview_queues();

}  // namespace mealtix::shell
