/*
 * Builds the ledger's rows of the RPC catalogue, pairing a method name with a path and, where
 * there is one, a handler. A handler takes what it needs from the context and leaves the work to
 * the store or to operational_safety.
 */
#include "ledger/ledger_methods.hpp"

#include "ledger/operational_safety.hpp"
#include "ledger/store.hpp"

namespace mealtix::ledger_methods {

namespace {

using rpc::Context;
using rpc::Path;

Json closing_evidence(Context& b, const Json&) {
    // Without a backup_status callback the evidence still gets an object, with a null lastBackup
    // and an empty error.
    const Json backup = b.backup_status ? b.backup_status() : Json{{"lastBackup", nullptr}, {"error", ""}};
    return operational_safety::local_evidence(b.store, backup);
}

Json set_second_grade(Context& b, const Json& args) {
    const Json& enabled = arg(args, 0);
    b.store.settings(Json{{"second", enabled}}, false);
    return Json{{"ok", true}, {"enabled", enabled}};
}

}  // namespace

std::vector<rpc::Method> rows() {
    return {
        {"getClosingEvidence", Path::Direct, closing_evidence},
        {"setSecondGradeEnabled", Path::Mutation, set_second_grade, "", rpc::kBackup},
        // Behind the report guard, which this build does not have yet.
        {"getBackupCleanupPreview", Path::Direct, nullptr},
        {"applyBackupCleanup", Path::Direct, nullptr},
    };
}

}  // namespace mealtix::ledger_methods
