/*
 * Drives the delivery loop with a small table of jobs and a fake send whose reply each test
 * chooses. The fixture notes which ids went out and how many write transactions were open at that
 * moment, and the tests compare those notes with what drain stored on the rows. They cover order,
 * both ways of going on after a failure, refused replies, rows closed during a pass, due tests on
 * a JSON body, and errors that must leave drain.
 */
#include "google/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "google/apps_script_api.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using outbound_queue::AfterFailure;
using outbound_queue::Changes;
using outbound_queue::Row;

// A queue of the usual shape: identity, immutable payload, state, last error, last reply.
struct Jobs {
    test_support::TempFolder dir;
    Store s{dir.path / "tixel.sqlite"};
    std::vector<std::string> sent;  // ids in the order they went out
    std::vector<int> open_writes;   // write transactions open at each send
    // The default reply names the row's own id, which the receipt below demands. Tests replace it
    // to fail, to answer wrongly or to change the table during a send.
    std::function<Json(const Row&)> reply = [](const Row& row) {
        return Json{{"operationId", row["id"]}, {"state", "applied"}};
    };

    Jobs() {
        s.db.exec(
            "CREATE TABLE test_jobs (id TEXT PRIMARY KEY, payload TEXT NOT NULL, state TEXT NOT NULL, "
            "error TEXT NOT NULL, receipt TEXT NOT NULL)");
    }
    void add(const std::string& id, const std::string& state = "pending") {
        s.db.run("INSERT INTO test_jobs VALUES (?, ?, ?, '', '')", id, "{\"n\": \"" + id + "\"}", state);
    }
    // The column name goes straight into the SQL because a name can't be bound as a parameter. The
    // row must exist.
    std::string column(const std::string& id, const char* name) {
        auto q = s.db.prepare(std::string("SELECT ") + name + " FROM test_jobs WHERE id = ?");
        q.bind(1, id);
        q.step();
        return q.text(0);
    }

    outbound_queue::Queue queue(AfterFailure after = AfterFailure::Stop) {
        outbound_queue::Queue q;
        q.table = "test_jobs";
        q.columns = {"id", "payload"};
        q.state_column = "state";
        q.states = {"pending"};
        // Notes the send before calling reply, so a row whose reply throws still appears in sent.
        q.send = [this](Store&, const Row& row) {
            open_writes.push_back(sql::open_write_transactions());
            sent.push_back(row.text("id"));
            return reply(row);
        };
        q.receipt = [](const Row& row, const Json& reply) {
            // Thrown before any change is returned, so a reply for another operation leaves the
            // state pending and the receipt empty.
            if (reply["operationId"] != row["id"]) throw RuleError("Невалидна разписка.");
            return Changes{{"state", "synced"}, {"error", ""}, {"receipt", reply}};
        };
        // Writes the error alone; the state stays pending and the row is due again in the next
        // pass.
        q.failure = [](const Row&, const std::string& message) { return Changes{{"error", message}}; };
        q.after_failure = after;
        return q;
    }
};

TEST(OutboundQueue, SendsDueRowsInInsertionOrderOutsideAnyWriteAndStoresEachReply) {
    Jobs j;
    // Inserted as c, a, b so that insertion order differs from the order of the ids.
    j.add("c");
    j.add("a");
    j.add("done", "synced");
    j.add("b");
    std::vector<int> writes_before_send;
    auto queue = j.queue();
    queue.before_send = [&](Store&, const Row&) { writes_before_send.push_back(sql::open_write_transactions()); };

    const auto outcome = outbound_queue::drain(j.s, queue);

    EXPECT_EQ(j.sent, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(j.open_writes, (std::vector<int>{0, 0, 0}));
    // before_send runs inside a transaction of its own, which is closed again by the time of the
    // send, as the zeros above show.
    EXPECT_EQ(writes_before_send, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(outcome.sent, 3);
    EXPECT_EQ(j.column("a", "state"), "synced");
    // The receipt was handed over as a JSON object and is stored as its text.
    EXPECT_EQ(j.column("a", "receipt"), R"({"operationId": "a", "state": "applied"})");
    EXPECT_EQ(j.column("done", "receipt"), "");
}

TEST(OutboundQueue, AFailureIsWrittenOnItsRowAndTheQueueStopsOrGoesOnAsItSays) {
    struct Case {
        AfterFailure after;
        std::vector<std::string> sent;
        const char* third_state;
    };
    // The second of three rows fails in both cases. With Stop the third is never sent and stays
    // pending; with Continue it goes out and becomes synced.
    for (const Case& c : {Case{AfterFailure::Stop, {"1", "2"}, "pending"},
                          Case{AfterFailure::Continue, {"1", "2", "3"}, "synced"}}) {
        Jobs j;
        for (const char* id : {"1", "2", "3"}) j.add(id);
        j.reply = [](const Row& row) -> Json {
            if (row.text("id") == "2") throw apps_script_api::connection_failure("Връзката прекъсна.", true);
            return Json{{"operationId", row["id"]}};
        };
        // Cleared for each case, so the failure found afterwards comes from this pass and not from
        // the one before.
        apps_script_api::CYCLE.failure.reset();

        const auto outcome = outbound_queue::drain(j.s, j.queue(c.after));

        EXPECT_EQ(j.sent, c.sent);
        EXPECT_EQ(outcome.failed, 1);
        EXPECT_EQ(j.column("2", "state"), "pending");
        // The first sentence is added by connection_failure; drain stores the message as it
        // receives it.
        EXPECT_EQ(j.column("2", "error"), "Няма потвърдена връзка с Google. Връзката прекъсна.");
        EXPECT_EQ(j.column("3", "state"), c.third_state);
        // The drain caught the failure, and the cycle still learns of it.
        ASSERT_TRUE(apps_script_api::CYCLE.failure);
        EXPECT_TRUE(apps_script_api::CYCLE.failure->retryable);
    }
    // Leaves no failure behind for later tests on this thread.
    apps_script_api::CYCLE.failure.reset();
}

TEST(OutboundQueue, ARefusedReplyOrAGatewayRefusalIsTheRowsFailure) {
    Jobs j;
    j.add("1");
    j.add("2");
    j.reply = [](const Row& row) -> Json {
        // A reply did arrive, but for another operation, so the receipt refuses it. The second row
        // fails in the send itself, and both must end as an error on their own row.
        if (row.text("id") == "1") return Json{{"operationId", "another"}};
        throw GoogleBusinessError("Заявката е отказана.");
    };
    outbound_queue::drain(j.s, j.queue(AfterFailure::Continue));
    EXPECT_EQ(j.column("1", "error"), "Невалидна разписка.");
    EXPECT_EQ(j.column("1", "receipt"), "");
    EXPECT_EQ(j.column("2", "error"), "Заявката е отказана.");
}

TEST(OutboundQueue, ARowClosedWhileEarlierRowsAreSentIsNotSent) {
    Jobs j;
    j.add("1");
    j.add("2");
    // Both rows were already collected as due when the first is sent. Row 2 changes state during
    // that send, and only the second read just before delivery can notice it.
    j.reply = [&](const Row& row) {
        // Meanwhile a request withdraws the next row.
        j.s.db.run("UPDATE test_jobs SET state = 'retired' WHERE id = '2'");
        return Json{{"operationId", row["id"]}};
    };
    outbound_queue::drain(j.s, j.queue());
    EXPECT_EQ(j.sent, (std::vector<std::string>{"1"}));
}

TEST(OutboundQueue, AStateKeptInABodyIsReadThroughTheQueuesOwnTest) {
    Jobs j;
    j.s.db.exec("CREATE TABLE test_records (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    // One row is already synced, one is pending and one holds text that is no JSON; only the
    // second may be sent, and the third must not break the pass.
    j.s.db.run("INSERT INTO test_records VALUES ('1', '{\"syncStatus\": \"synced\"}'), "
               "('2', '{\"syncStatus\": \"pending\"}'), ('3', 'not json')");
    auto queue = j.queue();
    queue.table = "test_records";
    queue.columns = {"id", "body"};
    // With no state column every row is collected, and the due test below alone decides.
    queue.state_column.clear();
    queue.due = [](Store&, const Row& row) { return json::member(row.parsed("body"), "syncStatus") == "pending"; };
    queue.receipt = [](const Row& row, const Json&) {
        // Changes one member of the parsed body and returns the whole body, which replaces the old
        // text.
        Json body = row.parsed("body");
        body["syncStatus"] = "synced";
        return Changes{{"body", body}};
    };
    outbound_queue::drain(j.s, queue);
    EXPECT_EQ(j.sent, (std::vector<std::string>{"2"}));
    auto q = j.s.db.prepare("SELECT body FROM test_records WHERE id = '2'");
    q.step();
    EXPECT_EQ(q.text(0), R"({"syncStatus": "synced"})");
}

TEST(OutboundQueue, ABrokenLedgerOrAMissingTableIsNoRowFailure) {
    Jobs j;
    j.add("1");
    // A plain runtime_error is not a RuleError, so drain must let it through and write nothing on
    // the row.
    j.reply = [](const Row&) -> Json { throw std::runtime_error("disk I/O error"); };
    EXPECT_THROW(outbound_queue::drain(j.s, j.queue()), std::runtime_error);
    EXPECT_EQ(j.column("1", "error"), "");

    auto absent = j.queue();
    // A table that does not exist yet counts as an empty queue, not as an error.
    absent.table = "not_built_yet";
    EXPECT_EQ(outbound_queue::drain(j.s, absent).sent, 0);
}

TEST(OutboundQueue, RefusesToSendInsideAnOpenWrite) {
    Jobs j;
    j.add("1");
    // The outer atomic_write keeps a write open while drain runs, so the check ahead of the send
    // throws, and sent stays empty.
    EXPECT_THROW(j.s.atomic_write([&] { outbound_queue::drain(j.s, j.queue()); }), std::logic_error);
    EXPECT_TRUE(j.sent.empty());
}

}  // namespace
}  // namespace mealtix
