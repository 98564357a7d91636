/*
 * Gathers the queue owners' checks into three bundles, so the restore, the poller and the sync
 * overview need not know each queue. The functions only build lists of callbacks and values; the
 * bundles are used by their callers. Blockers and pending checks keep separate orders, so a queue
 * that belongs to both is placed in each list on its own.
 */
#include "shell/restore_checks.hpp"

#include "bridge/notes_store.hpp"
#include "google/pending_operations.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sale_change_queues.hpp"
#include "google/transfer_exclusions.hpp"
#include "monthly/monthly_queues.hpp"
#include "parent_orders/checkout_queue.hpp"
#include "refunds/refund_overview.hpp"
#include "refunds/refund_queues.hpp"
#include "refunds/recovery_operations.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/return_decision_queue.hpp"

namespace mealtix::shell {

backups::RestoreChecks restore_checks() {
    backups::RestoreChecks checks;
    // This order is the order of the refusal's labels; a new queue takes its place here.
    checks.blockers = {
        reserve::unconfirmed_sales_blocker(),
        reserve::open_transfers_blocker(),
        sale_change_queues::open_changes_blocker(),
        refund_queues::open_refunds_blocker(),
        refund_queues::open_decisions_blocker(),
        monthly_queues::open_cancellations_blocker(),
        sale_change_queues::open_followups_blocker(),
        monthly_queues::open_followups_blocker(),
        checkout_queue::open_checkouts_blocker(),
        refund_requests::pending_requests_blocker(),
        refund_queues::archive_operations_blocker(),
        refund_queues::transfer_retirements_blocker(),
        refund_queues::attempt_retirements_blocker(),
    };
    // Both entries share one signature; the lambda drops the second argument, which the notes
    // check does not take.
    checks.archive = {
        [](sql::Database& archive, const Json&) { notes_store::validate_archive(archive); },
        checkout_queue::validate_archive,
    };
    return checks;
}

// Not the blockers' order: transfers come second there and ninth here.
store_checks::Checks pending_checks() {
    return {
        pending_operations::parent_completion_check(),
        refund_queues::attempt_retirements_pending(),
        refund_queues::archive_operations_pending(),
        refund_queues::transfer_retirements_pending(),
        monthly_queues::followups_pending(),
        sale_change_queues::followups_pending(),
        monthly_queues::cancellations_pending(),
        sale_change_queues::changes_pending(),
        reserve::pending_transfers(),
        refund_queues::decisions_pending(),
        refund_queues::refunds_pending(),
    };
}

sync_overview::Queues overview_queues() {
    sync_overview::Queues queues;
    queues.transfers = sync_overview::transfer_queue();
    queues.changes = sync_overview::change_queue();
    queues.followups = sync_overview::followup_queue();
    queues.sent_identities = {sync_overview::change_identities};
    queues.unsent = sync_overview::unsent_groups;
    queues.attention = {refund_overview::items};
    queues.appended = {recovery_operations::overview, return_decision_queue::device_operations};
    // Runs at each call, so exclusions are read from the store as it then stands.
    queues.exclusions = [](Store& store) {
        sync_overview::Exclusions e;
        const Json stored = transfer_exclusions::rows(store);
        for (const auto& [sale_id, entry] : stored.items()) e.sale_ids.push_back(sale_id);
        // The predicate outlives this call, so it holds its own copy of the rows. The store is
        // held by reference and must outlive the predicate.
        e.matches = [&store, stored](const Json& sale) {
            // An id among the rows is not enough: the stored entry must also match the sale. The
            // end test comes first because the iterator is dereferenced after it.
            const auto entry = stored.find(json::text_of(sale, "id"));
            return entry != stored.end() && transfer_exclusions::matches(store, sale, *entry);
        };
        return e;
    };
    return queues;
}

}  // namespace mealtix::shell
