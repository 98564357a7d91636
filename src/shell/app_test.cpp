/*
 * Checks two promises of start-up: a prepared ledger can be read while another connection is
 * writing, and the assembled RPC catalogue holds exactly the expected methods. The first test
 * works on a real database file, with a second thread holding the write lock. The second compares
 * hand-written name sets with the catalogue's rows, so a method added, removed or given other
 * steps must be changed here too.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "bridge/bridge.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::shell {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;

// While another connection holds the write lock, the first reads of a profile that
// start-up prepared answer at once: no read path begins a write.
TEST(Startup, ReadsOfAFreshProfileNeverWaitForAWriter) {
    TempFolder dir;
    const auto file = dir.path / "tixel.sqlite";
    {
        // The inner scope closes this connection before the writer starts, so the later reads open
        // the file afresh, as a request does.
        Store store(file);
        prepare_ledger(store, dir.path, false);
    }

    // Two one-shot signals: holding says the write lock is taken, release lets the writer end its
    // transaction.
    std::promise<void> holding, release;
    std::thread writer([&] {
        sql::Database db(file.string());
        // An immediate transaction takes SQLite's write lock at once, not at the first write.
        db.begin_immediate();
        db.run("INSERT INTO imports(id) VALUES ('held')");
        holding.set_value();
        release.get_future().wait();
        // Rolled back, so the 'held' row never reaches the ledger.
        db.rollback();
    });
    holding.get_future().wait();

    // Timed from after the lock is held, so the thread's start does not count. The checks below
    // are EXPECT, not ASSERT: an early return would destroy a thread that is still joinable and
    // end the process.
    const auto start = std::chrono::steady_clock::now();
    Json sales, students;
    EXPECT_NO_THROW({
        Store store(file);
        Bridge bridge(store, rpc_catalogue());
        sales = bridge.call("getSales", Json::array());
        students = bridge.call("getStudents", Json::array());
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Preparation ran with seed false, so both lists are empty rather than filled from a roster.
    EXPECT_EQ(sales, Json::array());
    EXPECT_EQ(students, Json::array());
    // Must come before join, since the writer waits for it while holding its transaction.
    release.set_value();
    writer.join();
}

using Names = std::set<std::string>;

// The assembled rows keep the catalogue's sets, whichever folder contributes them.
TEST(RpcCatalogue, AssembledRowsKeepTheSetsOfTheCatalogue) {
    const auto catalogue = rpc_catalogue();
    const Names read = {"getSales", "getConfig", "getStudents", "getWeekView", "getMonthlySales", "getBootstrapData",
                        "getDashboardData", "getKitchenReport", "getAppHistoryData", "getAppHistoryPage",
                        "getReturnViewData", "createClassReportPdf", "getSaleOperationStatus",
                        "getCouponReturnRequests", "getStudentPurchaseHistory", "getStudentCouponAvailability",
                        "getManualReturnPurchaseOptions", "getReturnRequestPurchaseChecks"};
    const Names mutation = {"saveSale", "changeSale", "undoLastSale", "saveMonthlySale", "setPurchaseWeek",
                            "resetCurrentWeek", "addManualCouponReturn", "setSecondGradeEnabled",
                            "markCouponReturnProcessed"};
    const Names direct = {"parentOrdersAccess", "saveParentMonthlySale", "getBackupCleanupPreview",
                          "applyBackupCleanup", "payPaperReturn", "cancelPaperReturn", "processPaperReturn",
                          "retireReturnAttempt", "getPaperReturnLedger", "getPaperReturnPreview",
                          "getReturnAttemptPreview", "selectRecordsWeek", "getReadRecoveryStatus",
                          "resumeReadOperation", "requestMissingFormRecovery", "getClosingEvidence",
                          "verifySaleDraft", "getMonthlyPurchaseContext", "getTechnicalDiagnostics",
                          "getProtectedReportView", "lockRevenue", "unlockRevenue", "getProtectedRevenue",
                          "getReportAccessStatus", "verifyRecordsAmountsAccess", "retireLocalChange",
                          "retireMonthlyOperation", "retireConflictingSale"};
    // All nine mutations plus nine of the direct methods; no read method asks for a backup.
    const Names backup = {"selectRecordsWeek", "retireReturnAttempt", "processPaperReturn", "payPaperReturn",
                          "cancelPaperReturn", "retireLocalChange", "retireConflictingSale",
                          "retireMonthlyOperation", "saveParentMonthlySale", "saveMonthlySale", "saveSale",
                          "changeSale", "setSecondGradeEnabled", "setPurchaseWeek", "resetCurrentWeek",
                          "undoLastSale", "addManualCouponReturn", "markCouponReturnProcessed"};
    const Names wake = {"saveSale", "saveMonthlySale", "saveParentMonthlySale"};

    // 18 + 9 + 28 = 55 rows. With each name looked up below, an equal size leaves no room for an
    // unlisted method.
    EXPECT_EQ(catalogue->size(), read.size() + mutation.size() + direct.size());
    Names backup_rows, wake_rows;
    for (const auto& [names, path] : {std::pair{read, rpc::Path::Read}, std::pair{mutation, rpc::Path::Mutation},
                                      std::pair{direct, rpc::Path::Direct}}) {
        for (const auto& name : names) {
            const rpc::Method* row = catalogue->find(name);
            // Stops the test here, because the next lines dereference row.
            ASSERT_NE(row, nullptr) << name;
            EXPECT_EQ(row->path, path) << name;
            // The steps are bit flags, so one row can land in both sets, as saveSale does.
            if (row->steps & rpc::kBackup) backup_rows.insert(name);
            if (row->steps & rpc::kSalesWake) wake_rows.insert(name);
        }
    }
    // Whole sets are compared, so a missing flag fails as surely as an unexpected one.
    EXPECT_EQ(backup_rows, backup);
    EXPECT_EQ(wake_rows, wake);
    EXPECT_EQ(catalogue->find("saveMonthlySale")->identity, "saleId");
    EXPECT_EQ(catalogue->find("addManualCouponReturn")->identity, "requestId");
}

}  // namespace
}  // namespace mealtix::shell
