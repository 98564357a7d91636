#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mealtix::shell {
namespace {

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
    const Names backup = {"selectRecordsWeek", "retireReturnAttempt", "processPaperReturn", "payPaperReturn",
                          "cancelPaperReturn", "retireLocalChange", "retireConflictingSale",
                          "retireMonthlyOperation", "saveParentMonthlySale", "saveMonthlySale", "saveSale",
                          "changeSale", "setSecondGradeEnabled", "setPurchaseWeek", "resetCurrentWeek",
                          "undoLastSale", "addManualCouponReturn", "markCouponReturnProcessed"};
    const Names wake = {"saveSale", "saveMonthlySale", "saveParentMonthlySale"};

    EXPECT_EQ(catalogue->size(), read.size() + mutation.size() + direct.size());
    Names backup_rows, wake_rows;
    for (const auto& [names, path] : {std::pair{read, rpc::Path::Read}, std::pair{mutation, rpc::Path::Mutation},
                                      std::pair{direct, rpc::Path::Direct}}) {
        for (const auto& name : names) {
            const rpc::Method* row = catalogue->find(name);
            ASSERT_NE(row, nullptr) << name;
            EXPECT_EQ(row->path, path) << name;
            if (row->steps & rpc::kBackup) backup_rows.insert(name);
            if (row->steps & rpc::kSalesWake) wake_rows.insert(name);
        }
    }
    EXPECT_EQ(backup_rows, backup);
    EXPECT_EQ(wake_rows, wake);
    EXPECT_EQ(catalogue->find("saveMonthlySale")->identity, "saleId");
    EXPECT_EQ(catalogue->find("addManualCouponReturn")->identity, "requestId");
}

}  // namespace
}  // namespace mealtix::shell
