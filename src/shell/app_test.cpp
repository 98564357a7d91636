#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
        Store store(file);
        prepare_ledger(store, dir.path, false);
    }

    std::promise<void> holding, release;
    std::thread writer([&] {
        sql::Database db(file.string());
        db.begin_immediate();
        db.run("INSERT INTO imports(id) VALUES ('held')");
        holding.set_value();
        release.get_future().wait();
        db.rollback();
    });
    holding.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    Json sales, students;
    EXPECT_NO_THROW({
        Store store(file);
        Bridge bridge(store);
        sales = bridge.call("getSales", Json::array());
        students = bridge.call("getStudents", Json::array());
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(sales, Json::array());
    EXPECT_EQ(students, Json::array());
    release.set_value();
    writer.join();
}

}  // namespace
}  // namespace mealtix::shell
