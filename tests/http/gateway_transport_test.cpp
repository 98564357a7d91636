// The Google transport against the gateway simulator over real loopback HTTP: what goes
// on the wire, and how every kind of failure the simulator can stage is classified.
#include <gtest/gtest.h>

#include <thread>

#include "core/files.hpp"
#include "gateway_sim.hpp"
#include "google/apps_script_api.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix::apps_script_api {
namespace {

namespace fs = std::filesystem;

const char* const kDeployment = test_support::kSyntheticDeployment;
// Begins the message of each connection failure that comes back through remote. Business and rule
// messages arrive without it.
const char* const kPrefix = "Няма потвърдена връзка с Google. ";

Json test_config() { return test_support::synthetic_connection(); }

// One call's result as plain values, so that a table row can state it. Fields are filled in order,
// and those a row leaves out keep their defaults: a row with only kind and message expects
// retryable to be false.
struct Outcome {
    std::string kind, message;
    bool retryable = false, auth_required = false;
    Json reply;
};

// A synthetic profile whose till reaches the simulator through remote, as the till does.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        files::atomic_replace(folder.path / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY");
        write_config(test_config());
        connection.root = fs::path(MEALTIX_SOURCE_DIR) / "resources";
        // The simulator is a member and already running when SetUp starts, so its origin with the
        // chosen port is known here.
        connection.env = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"},
                                              {"MEALTIX_LOCAL_ONLY", "1"},
                                              {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}});
        connection.road.timeout = std::chrono::seconds(5);
        sim.control("POST", "config", Json{{"token", SYNTHETIC_TOKEN}, {"key", "till-key"}});
        // CYCLE outlives the fixture. A failure left by one test would otherwise be seen by the
        // next on the same thread, so it is cleared on both sides.
        CYCLE.failure.reset();
    }
    void TearDown() override { CYCLE.failure.reset(); }
    // The file may be replaced in the middle of a test: the next call works from the new content,
    // which the test of early refusals relies on.
    void write_config(const Json& config) {
        files::atomic_replace(folder.path / "google-connection.json", json::ascii(config));
    }
    // Turns the three expected exceptions into a kind, with "none" for success. Anything else
    // passes through, such as the std::logic_error for a call inside a write transaction. Only a
    // connection error hands on its retryable flag.
    Outcome call(const std::string& action, const Json& args = Json::object()) {
        try {
            return {"none", "", false, false, remote(store, action, args, connection)};
        } catch (const GoogleConnectionError& e) {
            return {"connection", e.what(), e.retryable};
        } catch (const GoogleBusinessError& e) {
            return {"business", e.what()};
        } catch (const RuleError& e) {
            return {"rule", e.what()};
        }
    }
    Json form_args() const { return Json{{"data", {{"form", "Заявление №7"}, {"pupil", "Ана-Мария"}}}}; }

    // Members are built in this order and destroyed in reverse. The store opens its file inside
    // folder, so folder has to be declared before it and outlive it.
    testing::GatewaySim sim;
    test_support::TempFolder folder;
    Store store{folder.path / "tixel.sqlite"};
    Connection connection;
};

TEST_F(Loopback, SendsTheRunFormByteForByte) {
    const Outcome form = call("formRecovery", form_args());
    ASSERT_EQ(form.kind, "none") << form.message;
    // The echo holds action and data but not the key, although the key is sent in the same object.
    EXPECT_EQ(form.reply["echo"], Json({{"action", "formRecovery"}, {"data", form_args()["data"]}}));
    const Outcome list = call("list");
    ASSERT_EQ(list.kind, "none") << list.message;  // the simulator compresses list by default
    EXPECT_EQ(list.reply["protocol"], 3);
    EXPECT_TRUE(list.reply["sales"].is_array());

    const Json record = sim.requests();
    ASSERT_EQ(record.size(), 2u);
    const Json& first = record[0];
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["target"], std::string("/v1/scripts/") + kDeployment + ":run");
    EXPECT_EQ(first["problem"], nullptr);  // the simulator's own check of the run form
    EXPECT_EQ(crypto::base64_decode(first["bodyBase64"].get<std::string>()),
              "{\"function\": \"desktopApiExchange\", \"parameters\": [\"{\\\"key\\\":\\\"till-key\\\","
              "\\\"action\\\":\\\"formRecovery\\\",\\\"data\\\":{\\\"form\\\":\\\"Заявление №7\\\","
              "\\\"pupil\\\":\\\"Ана-Мария\\\"}}\"], \"devMode\": false}");
    // HTTP header names ignore case, so they are lowered before the lookup.
    std::map<std::string, std::string> headers;
    for (const Json& h : first["headers"]) headers[text::lower(h[0].get<std::string>())] = h[1].get<std::string>();
    EXPECT_EQ(headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(headers["authorization"], "Bearer synthetic-local");
    EXPECT_EQ(headers.count("expect"), 0u);
    // Compression is requested inside the JSON through responseEncoding, not through this header.
    EXPECT_EQ(headers.count("accept-encoding"), 0u);

    // Of the two actions only list asks for a compressed answer; formRecovery must not carry the
    // field at all.
    EXPECT_EQ(first["request"].count("responseEncoding"), 0u);
    EXPECT_EQ(record[1]["request"],
              Json({{"key", "till-key"}, {"action", "list"}, {"responseEncoding", "gzip-base64-v1"}}));
    EXPECT_EQ(record[1]["problem"], nullptr);

    // An uncompressed snapshot is taken as well.
    sim.control("POST", "config", Json{{"compressList", false}});
    EXPECT_EQ(call("list").kind, "none");
}

TEST_F(Loopback, ClassifiesEveryStagedFailure) {
    // This ending goes with broken connections and unexpected HTTP statuses, where the sender
    // cannot tell whether the operation was carried out.
    const std::string unconfirmed = ". Операцията остава непотвърдена.";
    const std::string broken = kPrefix + std::string("API връзката прекъсна") + unconfirmed;
    const std::string incomplete = kPrefix + std::string("Непълен или прекалено голям API отговор.");
    const std::string compressed = kPrefix + std::string("Невалиден компресиран API отговор.");
    const std::string transient = kPrefix + std::string("Google временно не потвърди заявката.");
    // Retryable are 503, 429, a time-out, a dropped or cut reply, an execution not yet done and a
    // lock time-out reported by the script. Final are 401, 403, 404, redirects, malformed or
    // oversized answers and refusals by the script. The lock time-out arrives as a refusal like
    // the business one, so its text alone sets it apart.
    const struct {
        // The limits are tested on both sides. A reply of size 3000000 passes and 3000001 fails,
        // also when it is chunked or ended by closing the connection, so the limit cannot rest on
        // a declared length. Inflated data may reach 12000000 bytes and fails at 12000001. One
        // extra byte, a second gzip member, a missing byte or a space in the base64 also fails.
        Json fault;
        // The gzip faults need list, the action that asks for compression.
        std::string action;
        // An ok of "true" as a string is expected to fail as a business error: only the boolean
        // confirms an operation.
        Outcome expected;
    } cases[] = {
        {{{"kind", "status"}, {"status", 401}}, "formRecovery",
         {"connection", kPrefix + std::string("Нужно е Google влизане или проверка на API достъпа.")}},
        {{{"kind", "status"}, {"status", 403}}, "formRecovery",
         {"connection", kPrefix + std::string("Нужно е Google влизане или проверка на API достъпа.")}},
        {{{"kind", "status"}, {"status", 503}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API върна HTTP 503") + unconfirmed, true}},
        {{{"kind", "status"}, {"status", 429}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API върна HTTP 429") + unconfirmed, true}},
        {{{"kind", "status"}, {"status", 404}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API върна HTTP 404") + unconfirmed}},
        {{{"kind", "status"}, {"status", 302}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API върна HTTP 302") + unconfirmed}},
        {{{"kind", "status"}, {"status", 307}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API върна HTTP 307") + unconfirmed}},
        {{{"kind", "timeout"}}, "formRecovery", {"connection", broken, true}},
        {{{"kind", "drop"}}, "formRecovery", {"connection", broken, true}},
        {{{"kind", "reply"}, {"cut", 20}}, "formRecovery", {"connection", broken, true}},
        {{{"kind", "raw"}, {"body", "<html>"}}, "formRecovery",
         {"connection", kPrefix + std::string("Невалиден API отговор.")}},
        {{{"kind", "api"}, {"answer", {{"done", false}}}}, "formRecovery",
         {"connection", kPrefix + std::string("Изпълнението още не е потвърдено."), true}},
        {{{"kind", "api"}, {"answer", {{"done", true}, {"error", {{"code", 3}}}}}}, "formRecovery",
         {"connection", kPrefix + std::string("Google API не потвърди изпълнението. Нужно е сверяване.")}},
        {{{"kind", "api"}, {"result", 5}}, "formRecovery",
         {"connection", kPrefix + std::string("Нужен е API адаптерът, запазващ оригиналния JSON.")}},
        {{{"kind", "refuse"}, {"error", "Exception: LOCK TIMEOUT"}}, "formRecovery", {"connection", transient, true}},
        {{{"kind", "refuse"}, {"error", "Заявлението вече е обработено."}}, "formRecovery",
         {"business", "Заявлението вече е обработено."}},
        {{{"kind", "reply"}, {"merge", {{"ok", "true"}}}}, "formRecovery",
         {"business", "Google не потвърди операцията."}},
        {{{"kind", "reply"}, {"merge", {{"protocol", 2}}}}, "formRecovery",
         {"rule", "Обнови Google допълнението за отчет на връщанията (версия 0.5)."}},
        {{{"kind", "reply"}, {"merge", {{"gatewayVersion", 2}}}}, "formRecovery",
         {"rule",
          "Нужен е новият отделен защитен проект за настолното приложение. Не използвай стария публичен адрес."}},
        {{{"kind", "reply"}, {"size", 3000000}}, "formRecovery", {"none", ""}},
        {{{"kind", "reply"}, {"size", 3000001}}, "formRecovery", {"connection", incomplete}},
        {{{"kind", "reply"}, {"size", 3000001}, {"framing", "chunked"}}, "formRecovery",
         {"connection", incomplete}},
        {{{"kind", "reply"}, {"size", 3000001}, {"framing", "close"}}, "formRecovery", {"connection", incomplete}},
        {{{"kind", "gzip"}, {"inflatedBytes", 12000000}}, "list", {"none", ""}},
        {{{"kind", "gzip"}, {"inflatedBytes", 12000001}}, "list", {"connection", compressed}},
        {{{"kind", "gzip"}, {"extraBytes", 1}}, "list", {"connection", compressed}},
        {{{"kind", "gzip"}, {"secondMember", true}}, "list", {"connection", compressed}},
        {{{"kind", "gzip"}, {"truncate", 1}}, "list", {"connection", compressed}},
        {{{"kind", "gzip"}, {"data", "H4sI AAAA"}}, "list", {"connection", compressed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::compact(c.fault));
        // Starting from a reset is what lets the count at the end be exactly one request. The
        // fault is staged last, just before the call it is meant for.
        sim.reset();
        sim.control("POST", "config", Json{{"token", SYNTHETIC_TOKEN}});
        Json fault = c.fault;
        if (fault["kind"] == "timeout") fault["seconds"] = 8;  // longer than the call's own time-out
        sim.fault(fault);
        // Retryable rows leave a failure behind. Without this, the 404 row would still see the one
        // from 429 and fail its check below.
        CYCLE.failure.reset();
        // The simulator stalls for 8 seconds, so 600 ms makes this case end early through the
        // client. The usual 5 seconds return right after the call.
        if (fault["kind"] == "timeout") connection.road.timeout = std::chrono::milliseconds(600);
        const Outcome got = call(c.action, c.action == "list" ? Json::object() : form_args());
        connection.road.timeout = std::chrono::seconds(5);
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.retryable, c.expected.retryable);
        // The thread's failure is set exactly when the error is retryable; final errors and
        // refusals leave it empty.
        EXPECT_EQ(CYCLE.failure.has_value(), c.expected.retryable);
        // Nothing is ever sent twice: a redirect is not followed.
        if (fault["kind"] != "timeout") EXPECT_EQ(sim.requests().size(), 1u);
    }
}

TEST_F(Loopback, RefusalsBeforeTheNetworkLeaveTheRecordEmpty) {
    // A configuration of the web-app form never reaches the wire.
    write_config(Json{{"enabled", true}, {"transport", "web-app"}, {"key", "till-key"},
                      {"url", sim.origin() + "/v1/scripts/" + kDeployment + ":run"}});
    // The url in this configuration leads to the simulator itself, so a request that did go out
    // would appear in the record checked below.
    const Outcome web_app = call("formRecovery", form_args());
    EXPECT_EQ(web_app.kind, "connection");
    EXPECT_EQ(web_app.message, kPrefix + std::string("Средата на връзката не съвпада с устройството."));
    EXPECT_FALSE(web_app.retryable);

    // A token with a line feed is refused before any connection is made.
    Road road;
    road.origin = sim.origin();
    // Placed in a header unchanged, the line feed would end the Authorization line and make the
    // rest a header of its own.
    road.token_provider = [](const Json&) { return std::string("ya29.a\nInjected: 1"); };
    try {
        // Called directly, below remote, because the error at this level carries auth_required.
        // Its message has no prefix yet.
        exchange(test_config(), Json{{"key", "till-key"}, {"action", "formRecovery"}}, road);
        ADD_FAILURE() << "sent";
    } catch (const ApiTransportError& e) {
        EXPECT_STREQ(e.what(), "Нужно е Google влизане.");
        EXPECT_TRUE(e.auth_required);
        EXPECT_FALSE(e.retryable);
    }
    // Covers both refusals above, since the record is not reset between them.
    EXPECT_EQ(sim.requests(), Json::array());

    // Never from inside a write transaction: the ledger is not held while the network waits.
    write_config(test_config());
    // The exception is caught within the lambda, so it does not travel out through atomic_write.
    store.atomic_write([&] { EXPECT_THROW(call("formRecovery", form_args()), std::logic_error); });
    EXPECT_EQ(sim.requests(), Json::array());
    // The same call with the same configuration succeeds outside the transaction, which shows that
    // the transaction alone caused the refusal.
    EXPECT_EQ(call("formRecovery", form_args()).kind, "none");
}

TEST_F(Loopback, ARequestThreadsFailureNeverMarksAnotherThread) {
    // A staged fault serves one request: the thread below uses it up, and the later call on the
    // main thread succeeds.
    sim.fault(Json{{"kind", "status"}, {"status", 503}});
    std::string other;
    std::thread([&] {
        call("formRecovery", form_args());
        // The failure has to be copied out here, on the thread that made the call, because the
        // main thread sees its own CYCLE. The join makes the copy ready to read.
        other = CYCLE.failure ? CYCLE.failure->what() : "";
    }).join();
    EXPECT_EQ(other, kPrefix + std::string("Google API върна HTTP 503. Операцията остава непотвърдена."));
    EXPECT_FALSE(CYCLE.failure);
    EXPECT_EQ(call("formRecovery", form_args()).kind, "none");
    // A successful call records no failure either.
    EXPECT_FALSE(CYCLE.failure);
}

}  // namespace
}  // namespace mealtix::apps_script_api
