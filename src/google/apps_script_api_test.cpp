/*
 * Tests the gateway transport without a network: a Recorder plays the opener, keeps each request
 * and answers with a prepared body or an HttpError. transport_failure turns what was thrown into a
 * Failure value, so tables can compare messages and flags. The first tests call the transport
 * functions directly, while the Remote fixture runs remote over a temporary profile with its own
 * connection file and environment. CYCLE outlives a test on the same thread, so tests that mark it
 * reset it before they end.
 */
#include "google/apps_script_api.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix::apps_script_api {
namespace {

using http_client::HttpError;
namespace fs = std::filesystem;

const char* const kDeployment = test_support::kSyntheticDeployment;

// The registry's TEST identifiers: what a synthetic profile's connection file holds.
Json test_config() { return test_support::synthetic_connection(); }

// Wraps a reply as a finished run. The reply is first made text, because decode_operation accepts
// a string result and refuses an object: {"a":1} becomes "result":"{\"a\":1}".
std::string operation(const Json& reply) {
    return json::compact(Json{{"done", true}, {"response", {{"result", json::compact(reply)}}}});
}
// The least a reply needs to pass validate_gateway_result. Several tests also use it as a payload,
// where being an object with finite numbers is enough.
const Json kOk = Json{{"ok", true}, {"gatewayVersion", 1}, {"protocol", 3}};

// A fake opener that records what it was asked and answers as told.
struct Recorder {
    std::vector<http_client::Request> sent;
    // The default answer is a good, uncompressed reply; a test replaces it to give another body or
    // to throw.
    std::function<http_client::Response(const http_client::Request&)> answer = [](const http_client::Request&) {
        return http_client::Response{200, operation(kOk)};
    };
    // The opener captures this, so the Recorder must stay in place and outlive the Road made from
    // it.
    Road road(std::string token = "ya29.token") {
        Road r;
        r.token_provider = [token](const Json&) { return token; };
        r.opener = [this](const http_client::Request& request) {
            // Recorded before answering, so a request whose answer throws still counts as sent.
            sent.push_back(request);
            return answer(request);
        };
        return r;
    }
};

// The flags default to false: a table row that leaves them out expects a failure without retry and
// without sign-in.
struct Failure {
    std::string kind, message;
    bool retryable = false, auth_required = false;
};
// kind tells which error type arrived, and "none" with an empty message means that fn returned.
// auth_required is filled from ApiTransportError alone; for the other types it stays false. An
// exception of another type passes through and fails the test.
Failure transport_failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ApiTransportError& e) {
        return {"transport", e.what(), e.retryable, e.auth_required};
    } catch (const GoogleConnectionError& e) {
        return {"connection", e.what(), e.retryable};
    } catch (const GoogleBusinessError& e) {
        return {"business", e.what()};
    } catch (const RuleError& e) {
        return {"rule", e.what()};
    }
    return {"none", ""};
}

// Makes one gzip member in a single deflate call. That needs an output buffer large enough for the
// whole result, hence deflateBound with 64 bytes to spare; total_out then gives the true length.
// The 16 added to the window bits selects gzip framing, matching what the decoder expects.
std::string gzip(std::string_view data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}
// A reply object whose JSON text is exactly size bytes.
std::string reply_of_size(std::size_t size) {
    // head is 50 bytes and the closing quote and brace are 2, so a size of 12,000,000 takes
    // 11,999,948 padding letters. size must be at least 52, or the subtraction wraps round.
    const std::string head = R"({"ok":true,"gatewayVersion":1,"protocol":3,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}
// Takes raw bytes and encodes them properly, so a damaged stream passes base64 and fails in the
// inflating step or later.
std::string compressed_operation(std::string_view packed) {
    return operation(Json{{"encoding", "gzip-base64-v1"}, {"data", crypto::base64(packed)}});
}

// Compares the whole body as text, which fixes the order of members, the blanks of the outer JSON
// and their absence in the inner one. The quote in the name shows the double encoding: \" in the
// inner text becomes \\\" in the body, while Cyrillic letters stay as UTF-8.
TEST(ApiExchange, SendsTheExactBytes) {
    Recorder rec;
    Json payload = Json::object();
    payload["key"] = "till-key";
    payload["action"] = "submit";
    payload["operationId"] = "mac_1";
    payload["job"] = Json{{"name", "Иван \"Бо\""}, {"price", 3.6}, {"days", Json::array({1, 2})}};
    EXPECT_EQ(exchange(test_config(), payload, rec.road()), kOk);
    ASSERT_EQ(rec.sent.size(), 1u);
    const auto& r = rec.sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, std::string("https://script.googleapis.com/v1/scripts/") + kDeployment + ":run");
    using Header = std::pair<std::string, std::string>;
    // The order of the headers counts as well; the Remote tests read the token from the second
    // one.
    EXPECT_EQ(r.headers, (std::vector<Header>{{"Content-Type", "application/json; charset=utf-8"},
                                              {"Authorization", "Bearer ya29.token"}}));
    EXPECT_EQ(r.body,
              R"({"function": "desktopApiExchange", "parameters": ["{\"key\":\"till-key\",\"action\":\"submit\",)"
              R"(\"operationId\":\"mac_1\",\"job\":{\"name\":\"Иван \\\"Бо\\\"\",\"price\":3.6,\"days\":[1,2]}}"], )"
              R"("devMode": false})");
    EXPECT_EQ(r.timeout, std::chrono::seconds(45));
    EXPECT_EQ(r.max_bytes, 3000000u);

    // Only the snapshot read asks for compression; an uncompressed answer still serves.
    payload = Json{{"key", "till-key"}, {"action", "list"}};
    EXPECT_EQ(exchange(test_config(), payload, rec.road()), kOk);
    // The closing brace in the searched text shows that responseEncoding is added after the
    // payload's own members.
    EXPECT_NE(rec.sent[1].body.find(R"(\"action\":\"list\",\"responseEncoding\":\"gzip-base64-v1\"}")"),
              std::string::npos)
        << rec.sent[1].body;
    EXPECT_EQ(rec.sent[0].body.find("responseEncoding"), std::string::npos);
}

// Each row must fail before the opener runs, which the empty `sent` proves. The line breaks are
// tested in the token because it becomes part of a header, and the NaN lies inside a nested object
// so that the check has to descend to find it.
TEST(ApiExchange, RefusesBeforeSendingAnything) {
    Json web_app = test_config();
    web_app["transport"] = "web-app";
    // The missing deployment identifier causes the refusal; validate_config does not read
    // `transport`.
    web_app.erase("apiDeploymentId");
    Json bad_number = Json{{"action", "submit"}, {"job", {{"x", std::nan("")}}}};
    const struct {
        std::string token;
        Json config, payload;
        Failure expected;
    } cases[] = {
        {"a\nb", test_config(), kOk, {"transport", "Нужно е Google влизане.", false, true}},
        {"a\rb", test_config(), kOk, {"transport", "Нужно е Google влизане.", false, true}},
        {"", test_config(), kOk, {"transport", "Нужно е Google влизане.", false, true}},
        {"t", test_config(), Json::array(), {"transport", "Невалидна API заявка."}},
        {"t", test_config(), bad_number, {"transport", "Невалидна API заявка."}},
        {"t", web_app, kOk, {"transport", "Липсва фиксирано API внедряване."}},
    };
    for (const auto& c : cases) {
        // A new Recorder for each row, so that a request let through by one row cannot be counted
        // in another.
        Recorder rec;
        const Failure f = transport_failure([&] { exchange(c.config, c.payload, rec.road(c.token)); });
        EXPECT_EQ(f.kind, c.expected.kind) << c.expected.message;
        EXPECT_EQ(f.message, c.expected.message);
        EXPECT_EQ(f.retryable, c.expected.retryable) << c.expected.message;
        EXPECT_EQ(f.auth_required, c.expected.auth_required) << c.expected.message;
        EXPECT_TRUE(rec.sent.empty()) << c.expected.message;
    }
}

TEST(ApiExchange, ValidateConfig) {
    const std::string url = std::string("https://script.googleapis.com/v1/scripts/") + kDeployment + ":run";
    EXPECT_EQ(validate_config(test_config()), url);
    Json production = test_config();
    production["apiEnvironment"] = "production";
    production["testOnly"] = false;
    production["scriptId"] = "1Synthetic_PROD_script_aGdJ9hLmTPzye5HrhWnbga2tMhxBhBxqCo";
    // The deployment identifier is still that of the test configuration, so the same URL is
    // expected; here an empty check is enough to accept production.
    EXPECT_EQ(validate_config(production, [](const Json&) {}), url);
    const auto refusal = [](const Json& config, const ReleaseCheck& check = {}) {
        return test_support::refusal([&] { validate_config(config, check); });
    };
    const std::string unchecked = "Непроверена работна API настройка.";
    EXPECT_EQ(refusal(production), unchecked);  // no release target: refused
    // The text thrown by the check must not come through: a refusing check and an absent one look
    // alike to the caller.
    EXPECT_EQ(refusal(production, [](const Json&) { throw LoginError("друг проект"); }), unchecked);
    const std::string synthetic_only = "API пробата е разрешена само за синтетичния проект.";
    // The string "true" is not the boolean, a null row stands for an absent member, and the last
    // row has testOnly right but names another script.
    for (const auto& [member, value] : std::vector<std::pair<std::string, Json>>{
             {"testOnly", "true"}, {"testOnly", nullptr}, {"scriptId", "1Synthetic_PROD_script"}}) {
        Json c = test_config();
        if (value.is_null()) c.erase(member);
        else c[member] = value;
        EXPECT_EQ(refusal(c), synthetic_only) << member;
    }
    // 19 and 201 characters lie just outside the range. The next two have a permitted length, 23
    // and 32 bytes, so the slashes and dots of the one and the non-ASCII letter of the other must
    // cause the refusal. The last is not a string.
    for (const Json& id : {Json(std::string(19, 'a')), Json(std::string(201, 'a')), Json("AKfycb/../deployment_x1"),
                           Json(std::string(30, 'a') + "é"), Json(42)}) {
        Json c = test_config();
        c["apiDeploymentId"] = id;
        EXPECT_EQ(refusal(c), "Липсва фиксирано API внедряване.") << id;
    }
    Json c = test_config();
    // Both ends of the range, 20 and 200, are accepted.
    c["apiDeploymentId"] = std::string(20, 'a');
    EXPECT_NO_THROW(validate_config(c));
    c["apiDeploymentId"] = std::string(200, 'Z');
    EXPECT_NO_THROW(validate_config(c));
}

// The constant comes from the build and the identifier from the registry in the resources.
// validate_config compares a configuration with the constant, so if the two drifted apart a
// synthetic profile made from the registry would be refused.
TEST(ApiExchange, TheSyntheticProjectIsTheRegistrysTestProject) {
    const Json registry = environment_guard::registry(fs::path(MEALTIX_SOURCE_DIR) / "resources");
    EXPECT_EQ(registry["environments"]["test"]["apiScriptId"], TEST_SCRIPT_ID);
    EXPECT_EQ(std::string(TEST_SCRIPT_ID).size(), 57u);
}

// Pins which failures allow a retry and which ask for a sign-in. The row with Network and status
// 200 shows that the kind decides, not the status: the connection broke after a good status had
// arrived, and the outcome is still unconfirmed. An answer that is too large is not retryable.
TEST(ApiExchange, ClassifiesEveryTransportFailure) {
    const std::string unconfirmed = ". Операцията остава непотвърдена.";
    const struct {
        HttpError::Kind kind;
        long status;
        Failure expected;
    } cases[] = {
        {HttpError::Kind::Status, 401, {"transport", "Нужно е Google влизане или проверка на API достъпа.", false, true}},
        {HttpError::Kind::Status, 403, {"transport", "Нужно е Google влизане или проверка на API достъпа.", false, true}},
        {HttpError::Kind::Status, 302, {"transport", "Google API върна HTTP 302" + unconfirmed}},
        {HttpError::Kind::Status, 404, {"transport", "Google API върна HTTP 404" + unconfirmed}},
        {HttpError::Kind::Status, 501, {"transport", "Google API върна HTTP 501" + unconfirmed}},
        {HttpError::Kind::Status, 408, {"transport", "Google API върна HTTP 408" + unconfirmed, true}},
        {HttpError::Kind::Status, 429, {"transport", "Google API върна HTTP 429" + unconfirmed, true}},
        {HttpError::Kind::Status, 500, {"transport", "Google API върна HTTP 500" + unconfirmed, true}},
        {HttpError::Kind::Status, 502, {"transport", "Google API върна HTTP 502" + unconfirmed, true}},
        {HttpError::Kind::Status, 503, {"transport", "Google API върна HTTP 503" + unconfirmed, true}},
        {HttpError::Kind::Status, 504, {"transport", "Google API върна HTTP 504" + unconfirmed, true}},
        {HttpError::Kind::Timeout, 0, {"transport", "API връзката прекъсна" + unconfirmed, true}},
        {HttpError::Kind::Network, 0, {"transport", "API връзката прекъсна" + unconfirmed, true}},
        {HttpError::Kind::Network, 200, {"transport", "API връзката прекъсна" + unconfirmed, true}},
        {HttpError::Kind::TooLarge, 200, {"transport", "Непълен или прекалено голям API отговор."}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        // The return type is written out because the body just throws; it would otherwise be
        // deduced as void and not fit the std::function.
        rec.answer = [&](const http_client::Request&) -> http_client::Response {
            throw HttpError(c.kind, "x", c.status);
        };
        const Failure f = transport_failure([&] { exchange(test_config(), kOk, rec.road()); });
        EXPECT_EQ(f.message, c.expected.message);
        EXPECT_EQ(f.retryable, c.expected.retryable) << c.expected.message;
        EXPECT_EQ(f.auth_required, c.expected.auth_required) << c.expected.message;
        // Exactly one request even for the retryable rows: exchange reports that a retry can help
        // but does not make it.
        EXPECT_EQ(rec.sent.size(), 1u);
    }
}

TEST(DecodeOperation, RefusesEachMalformedAnswer) {
    const std::string compressed = "Невалиден компресиран API отговор.";
    const std::string packed = gzip(json::compact(kOk));
    // The rows go from the outer answer to the inner reply. An error wins over done:true with a
    // usable result, and is also reported when done is absent. A string "true" for done counts as
    // not yet done, which is retryable. The compressed rows damage one layer each: a byte after
    // the member, a trailer cut by one byte, an array instead of an object, broken JSON, no gzip
    // at all, no data, and base64 with a line break or a surplus equals sign.
    const struct {
        std::string raw;
        std::string message;
        bool retryable = false;
    } cases[] = {
        {"", "Невалиден API отговор."},
        {"[1]", "Невалиден API отговор."},
        {"{\"done\":true} x", "Невалиден API отговор."},
        {R"({"done":true,"error":{"code":3},"response":{"result":"{}"}})",
         "Google API не потвърди изпълнението. Нужно е сверяване."},
        {R"({"error":"x"})", "Google API не потвърди изпълнението. Нужно е сверяване."},
        {R"({"done":false})", "Изпълнението още не е потвърдено.", true},
        {R"({"done":"true","response":{"result":"{}"}})", "Изпълнението още не е потвърдено.", true},
        {R"({"done":true})", "Нужен е API адаптерът, запазващ оригиналния JSON."},
        {R"({"done":true,"response":{"result":{"ok":true}}})", "Нужен е API адаптерът, запазващ оригиналния JSON."},
        {R"({"done":true,"response":{"result":"{ok"}})", "Невалиден JSON от API адаптера."},
        {R"({"done":true,"response":{"result":"[]"}})", "Липсва резултат от тестовата функция."},
        {compressed_operation(packed + "x"), compressed},
        {compressed_operation(packed.substr(0, packed.size() - 1)), compressed},
        {compressed_operation(gzip("[1,2]")), compressed},
        {compressed_operation(gzip("{\"ok\":")), compressed},
        {compressed_operation(json::compact(kOk)), compressed},  // not gzip at all
        {operation(Json{{"encoding", "gzip-base64-v1"}}), compressed},
        {operation(Json{{"encoding", "gzip-base64-v1"}, {"data", crypto::base64(packed).insert(8, "\n")}}),
         compressed},
        {operation(Json{{"encoding", "gzip-base64-v1"}, {"data", crypto::base64(packed) + "="}}), compressed},
    };
    for (const auto& c : cases) {
        const Failure f = transport_failure([&] { decode_operation(c.raw); });
        EXPECT_EQ(f.message, c.message) << c.raw.substr(0, 80);
        EXPECT_EQ(f.retryable, c.retryable) << c.raw.substr(0, 80);
    }
    // The undamaged stream passes, so the refusals above come from the damage and not from the
    // helper.
    EXPECT_EQ(decode_operation(compressed_operation(packed)), kOk);
    // error:false counts as no error; the presence of the member alone does not refuse the answer.
    EXPECT_EQ(decode_operation(R"({"done":true,"error":false,"response":{"result":"{\"a\":1}"}})"), Json({{"a", 1}}));
}

// After 183 chunks of 65,536 bytes the output holds 11,993,088, which leaves room for 6,913 bytes,
// one more than the limit needs. A text of 12,000,000 ends with that byte unused and is accepted;
// one of 12,000,001 fills it and is refused.
TEST(DecodeOperation, InflatesExactlyTwelveMillionBytes) {
    const std::string limit = reply_of_size(12000000);
    EXPECT_EQ(json::compact(decode_operation(compressed_operation(gzip(limit)))), limit);
    EXPECT_EQ(transport_failure([&] { decode_operation(compressed_operation(gzip(reply_of_size(12000001)))); })
                  .message,
              "Невалиден компресиран API отговор.");
}

TEST(ApiExchange, BodyOfThreeMillionBytesAcceptedOneMoreRefused) {
    for (const std::size_t size : {3000000u, 3000001u}) {
        Recorder rec;
        std::string body = operation(kOk);
        // Blanks after the operation are valid JSON white space, so the two bodies differ in
        // length alone. The Recorder ignores max_bytes, which leaves the refusal to exchange
        // itself.
        body += std::string(size - body.size(), ' ');
        rec.answer = [&](const http_client::Request&) { return http_client::Response{200, body}; };
        const Failure f = transport_failure([&] { exchange(test_config(), kOk, rec.road()); });
        EXPECT_EQ(f.message, size == 3000000u ? "" : "Непълен или прекалено голям API отговор.");
    }
}

TEST(GatewayResult, TestsTheReplyInOrder) {
    const std::string prefix = "Няма потвърдена връзка с Google. ";
    // 316 characters, cut to 300: the 290 letters and the first ten characters of the tail remain.
    // The Cyrillic letters take two bytes each, so a cut counted in bytes would give a different
    // text.
    const std::string long_text = std::string(290, 'a') + "дълъг текст, който се реже";
    // Each row reaches one step further through the checks: object, ok, error text,
    // gatewayVersion, protocol. Mixed case and Cyrillic capitals must still match the transient
    // phrases. The version "1" is refused as a string, while 1.0 equals 1 and passes, as does an
    // extra member.
    const struct {
        Json reply;
        Failure expected;
    } cases[] = {
        {Json::array(), {"connection", prefix + "Невалиден отговор."}},
        {Json{{"ok", "true"}, {"gatewayVersion", 1}, {"protocol", 3}}, {"business", "Google не потвърди операцията."}},
        {Json{{"ok", false}, {"error", nullptr}}, {"business", "Google не потвърди операцията."}},
        {Json{{"ok", false}, {"error", "Седмицата е затворена."}}, {"business", "Седмицата е затворена."}},
        {Json{{"ok", false}, {"error", long_text}}, {"business", text::prefix(long_text, 300)}},
        {Json{{"ok", false}, {"error", "Exception: LoCk TiMeOuT while saving"}},
         {"connection", prefix + "Google временно не потвърди заявката.", true}},
        {Json{{"ok", false}, {"error", "ВРЕМЕТО ЗА ИЗЧАКВАНЕ НА ЗАКЛЮЧВАНЕТО ИЗТЕЧЕ"}},
         {"connection", prefix + "Google временно не потвърди заявката.", true}},
        {Json{{"ok", false}, {"error", "Service invoked too many times for one day"}},
         {"connection", prefix + "Google временно не потвърди заявката.", true}},
        // A transient phrase past the 300th character is not read.
        {Json{{"ok", false}, {"error", std::string(300, 'x') + "lock timeout"}},
         {"business", std::string(300, 'x')}},
        {Json{{"ok", true}, {"gatewayVersion", "1"}, {"protocol", 3}},
         {"rule",
          "Нужен е новият отделен защитен проект за настолното приложение. Не използвай стария публичен адрес."}},
        {Json{{"ok", true}, {"protocol", 3}},
         {"rule",
          "Нужен е новият отделен защитен проект за настолното приложение. Не използвай стария публичен адрес."}},
        {Json{{"ok", true}, {"gatewayVersion", 1}, {"protocol", 2}},
         {"rule", "Обнови Google допълнението за отчет на връщанията (версия 0.5)."}},
        {Json{{"ok", true}, {"gatewayVersion", 1.0}, {"protocol", 3}, {"rows", 2}}, {"none", ""}},
    };
    for (const auto& c : cases) {
        // Without the reset the marker of a retryable row would still be seen by the rows after
        // it.
        CYCLE.failure.reset();
        const Failure f = transport_failure([&] { EXPECT_EQ(validate_gateway_result(c.reply), c.reply); });
        EXPECT_EQ(f.kind, c.expected.kind) << c.reply;
        EXPECT_EQ(f.message, c.expected.message) << c.reply;
        EXPECT_EQ(f.retryable, c.expected.retryable) << c.reply;
        // Only a retryable connection failure marks the cycle.
        EXPECT_EQ(CYCLE.failure.has_value(), c.expected.retryable) << c.reply;
        if (CYCLE.failure) {
            EXPECT_EQ(CYCLE.failure->what(), c.expected.message);
        }
    }
    // Later tests on this thread expect an empty marker; the last local-only check of the Remote
    // fixture reads it without a reset.
    CYCLE.failure.reset();
}

// The errors here are built and never thrown, which shows that building a retryable one is what
// sets the marker.
TEST(ConnectionFailure, MarksOnlyTheCallingThread) {
    CYCLE.failure.reset();
    const GoogleConnectionError quiet = connection_failure("тихо");
    EXPECT_STREQ(quiet.what(), "Няма потвърдена връзка с Google. тихо");
    EXPECT_FALSE(quiet.retryable);
    EXPECT_FALSE(CYCLE.failure);

    bool other_marked = false;
    // The other thread reads its own CYCLE and reports through other_marked. join() comes before
    // that flag is read, so the two threads do not race on it.
    std::thread([&] {
        connection_failure("API връзката прекъсна.", true);
        other_marked = CYCLE.failure.has_value();
    }).join();
    EXPECT_TRUE(other_marked);
    EXPECT_FALSE(CYCLE.failure);  // the request thread's marker is untouched

    // The marker keeps a copy of the error, with the full prefixed message and the retry flag.
    const GoogleConnectionError loud = connection_failure("отново", true);
    ASSERT_TRUE(CYCLE.failure);
    EXPECT_STREQ(CYCLE.failure->what(), loud.what());
    EXPECT_TRUE(CYCLE.failure->retryable);
    CYCLE.failure.reset();
}

TEST(SyntheticGateway, OnlyExactLoopbackOrigins) {
    // The lowest and the highest port are accepted, and the value comes back unchanged.
    for (const char* good : {"http://127.0.0.1:8080", "http://[::1]:1", "http://127.0.0.1:65535"})
        EXPECT_EQ(synthetic_origin(good), std::string(good)) << good;
    // Among these are a missing port, port 0, a leading zero, 65536 as the first number past the
    // range, a path, a host name instead of the literal address, https, and characters before or
    // after the exact form. In the row with @, the text after the colon is longer than five
    // characters and is refused before any digit is read.
    for (const char* bad :
         {"", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:080",
          "http://127.0.0.1:65536", "http://127.0.0.1:8080/", "http://localhost:8080", "https://127.0.0.1:8080",
          "http://127.0.0.1:80@evil.example:80", "http://127.0.0.2:8080", "http://[::1]:80x", " http://[::1]:80"})
        EXPECT_EQ(synthetic_origin(bad), std::nullopt) << bad;
}

TEST(SyntheticGateway, ItsReplyTimeMayOnlyBeShortened) {
    using std::chrono::milliseconds;
    // 100 is the lowest value taken. 99 gives the full 45 seconds and is not raised to 100, and
    // 600000, ten minutes, is cut to 45 seconds. A unit, an empty text or a sign makes the value
    // unusable, which also gives the full time.
    const std::pair<const char*, milliseconds> cases[] = {
        {"2500", milliseconds(2500)}, {"100", milliseconds(100)}, {"99", API_TIMEOUT},
        {"600000", API_TIMEOUT},      {"2s", API_TIMEOUT},        {"", API_TIMEOUT},
        {"-5", API_TIMEOUT},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(synthetic_timeout(platform::fixed_env({{"MEALTIX_SYNTHETIC_API_TIMEOUT_MS", value}})), expected)
            << value;
    EXPECT_EQ(synthetic_timeout(platform::fixed_env({})), API_TIMEOUT);
}

TEST(SyntheticGateway, StartUpRefusesItOutsideTheLocalSyntheticMode) {
    const std::string refused = "Синтетичният Google шлюз е позволен само в синтетичен тестов профил.";
    const std::string url = "http://127.0.0.1:9";
    using Vars = std::map<std::string, std::string>;
    // Without the gateway variable nothing is refused. With it, test mode alone passes; no test
    // mode, or test mode joined with the common test or the release acceptance, is refused. The
    // row with an empty value shows that being set is what counts.
    const std::pair<Vars, std::string> cases[] = {
        {{}, ""},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", url}}, ""},
        {{{"MEALTIX_SYNTHETIC_GATEWAY", url}}, refused},
        {{{"MEALTIX_SYNTHETIC_GATEWAY", ""}}, refused},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_COMMON_TEST", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", url}}, refused},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_RELEASE_ACCEPTANCE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", url}},
         refused},
    };
    for (const auto& [vars, expected] : cases)
        EXPECT_EQ(test_support::refusal([&] { check_synthetic_gateway(platform::fixed_env(vars)); }), expected)
            << json::compact(Json(vars));
}

// remote on a synthetic profile with a fake opener.
class Remote : public ::testing::Test {
protected:
    // The profile starts with the synthetic mark and a valid test connection; tests then change
    // one of the two to reach a particular refusal.
    void SetUp() override {
        files::atomic_replace(folder.path / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
        write_config(test_config());
    }
    // remote reads the connection file on each call, so a rewritten one takes effect with the next
    // call, even through a Connection made earlier.
    void write_config(const Json& config) {
        files::atomic_replace(folder.path / "google-connection.json", json::ascii(config));
    }
    Connection connection(std::map<std::string, std::string> vars) {
        Connection c;
        c.root = fs::path(MEALTIX_SOURCE_DIR) / "resources";
        // The given variables replace the process environment, so settings of the machine that
        // runs the tests cannot change the mode.
        c.env = platform::fixed_env(std::move(vars));
        // A token unlike the synthetic one, so that a test can tell from the header which provider
        // was used. The Road points back to rec, which lives as long as the fixture.
        c.road = rec.road("vault-token");
        return c;
    }
    Failure call(const Connection& c, const char* action = "formRecovery") {
        return transport_failure([&] { remote(store, action, Json{{"data", {{"form", 1}}}}, c); });
    }

    // Must be declared before store: members are built in this order and destroyed in reverse, so
    // the folder exists when the database path is made and outlives the store.
    test_support::TempFolder folder;
    Store store{folder.path / "tixel.sqlite"};
    Recorder rec;
    const std::map<std::string, std::string> synthetic = {{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_LOCAL_ONLY", "1"}};
};

// Three refusals of local-only mode, each as a connection error and none as a request: no gateway,
// a gateway that is not a literal loopback address, and a production configuration although the
// gateway address is good. None is retryable, so the cycle must stay unmarked.
TEST_F(Remote, LocalOnlyWithoutGatewayRefusesBeforeTheNetwork) {
    const Failure f = call(connection(synthetic));
    EXPECT_EQ(f.kind, "connection");
    EXPECT_EQ(f.message, "Няма потвърдена връзка с Google. LOCAL TEST: реалните Google заявки са забранени; "
                         "използвай синтетичен транспорт.");
    EXPECT_FALSE(f.retryable);
    auto vars = synthetic;
    vars["MEALTIX_SYNTHETIC_GATEWAY"] = "http://localhost:8080";
    EXPECT_EQ(call(connection(vars)).message,
              "Няма потвърдена връзка с Google. Синтетичният Google шлюз трябва да е http://127.0.0.1:ПОРТ или "
              "http://[::1]:ПОРТ.");
    Json production = test_config();
    production["apiEnvironment"] = "production";
    write_config(production);
    vars["MEALTIX_SYNTHETIC_GATEWAY"] = "http://127.0.0.1:8080";
    EXPECT_EQ(call(connection(vars)).message,
              "Няма потвърдена връзка с Google. Средата на връзката не съвпада с устройството.");
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_FALSE(CYCLE.failure);
}

TEST_F(Remote, SyntheticGatewayGetsTheSameRequestWithTheFixedToken) {
    auto vars = synthetic;
    vars["MEALTIX_SYNTHETIC_GATEWAY"] = "http://[::1]:4567";
    Connection c = connection(vars);
    // An extra member, `state`, shows that remote hands back the gateway's whole reply.
    rec.answer = [](const http_client::Request&) {
        return http_client::Response{200, operation(Json{{"ok", true}, {"gatewayVersion", 1}, {"protocol", 3},
                                                         {"state", "queued"}})};
    };
    // job has an `action` of its own; it must stay nested and not replace the action of the
    // request.
    Json args = Json::object();
    args["job"] = Json{{"action", "resume"}, {"data", {{"id", "r-1"}}}};
    args["device"] = "каса-1";
    EXPECT_EQ(remote(store, "readRecovery", args, c)["state"], "queued");
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].url, std::string("http://[::1]:4567/v1/scripts/") + kDeployment + ":run");
    // The fixture's road offers "vault-token", so this shows that remote replaced the provider for
    // the gateway.
    EXPECT_EQ(rec.sent[0].headers[1].second, "Bearer synthetic-local");
    // Two parses, because the request is a string inside the body. Comparing its compact text
    // below also tests the order: key, action, then the members of args.
    const Json inner = json::parse(json::parse(rec.sent[0].body)["parameters"][0].get<std::string>());
    EXPECT_EQ(json::compact(inner),
              R"({"key":"till-key","action":"readRecovery","job":{"action":"resume","data":{"id":"r-1"}},"device":"каса-1"})");

    // Switched off: a rule of the till, nothing sent.
    Json off = test_config();
    off["enabled"] = false;
    write_config(off);
    const Failure f = call(c);
    EXPECT_EQ(f.kind, "rule");
    EXPECT_EQ(f.message, "Връзката с Google е изключена.");
    // Still the one request from above: the switched-off connection stopped the second call before
    // the opener.
    EXPECT_EQ(rec.sent.size(), 1u);
}

// Follows the retry flag from the HTTP status to the cycle. 503 is retryable, so it arrives in the
// error and in CYCLE with the same message; 401 needs a sign-in, is not retryable and leaves CYCLE
// empty.
TEST_F(Remote, TransportFailuresBecomeConnectionErrors) {
    auto vars = synthetic;
    vars["MEALTIX_SYNTHETIC_GATEWAY"] = "http://127.0.0.1:4567";
    rec.answer = [](const http_client::Request&) -> http_client::Response {
        throw HttpError(HttpError::Kind::Status, "x", 503);
    };
    CYCLE.failure.reset();
    const Failure f = call(connection(vars));
    EXPECT_EQ(f.kind, "connection");
    EXPECT_EQ(f.message, "Няма потвърдена връзка с Google. Google API върна HTTP 503. Операцията остава непотвърдена.");
    EXPECT_TRUE(f.retryable);
    ASSERT_TRUE(CYCLE.failure);
    EXPECT_EQ(CYCLE.failure->what(), f.message);
    // Needed before the second half, where an empty marker must come from the 401 and not be
    // hidden by the 503.
    CYCLE.failure.reset();

    rec.answer = [](const http_client::Request&) -> http_client::Response {
        throw HttpError(HttpError::Kind::Status, "x", 401);
    };
    const Failure auth = call(connection(vars));
    EXPECT_EQ(auth.message, "Няма потвърдена връзка с Google. Нужно е Google влизане или проверка на API достъпа.");
    EXPECT_FALSE(auth.retryable);
    EXPECT_FALSE(CYCLE.failure);
}

TEST_F(Remote, WebAppFormNeverLeavesTheTillInTheSharedModes) {
    Json web_app = Json{{"enabled", true}, {"transport", "web-app"}, {"url", "https://script.google.com/macros/s/x/exec"},
                        {"key", "k"}};
    write_config(web_app);
    // Without the mark and with no variables set, the call runs under the shared-mode guard. Its
    // RuleError comes through without the connection prefix, unlike the same message in local-only
    // mode.
    fs::remove(folder.path / ".synthetic-sandbox");
    const Failure f = call(connection({}));
    EXPECT_EQ(f.kind, "rule");
    EXPECT_EQ(f.message, "Средата на връзката не съвпада с устройството.");

    // The pinned production form still needs the release target before anything is sent.
    Json production = test_config();
    production["apiEnvironment"] = "production";
    production["testOnly"] = false;
    production["scriptId"] = "1Synthetic_PROD_script_aGdJ9hLmTPzye5HrhWnbga2tMhxBhBxqCo";
    production["sales"] = "Synthetic_PROD_sales_sI1gDR8UoBvJQBfYcDpnpQn";
    production["returns"] = "Synthetic_PROD_returns_UzvAibf-c8TUFxrpzvvGj";
    production["apiDeploymentId"] = "AKfycbSynthetic_PROD_deployment__sofeKazT40KsTEmeoFWV1I_JbDyDpd7uFWnFAsE";
    write_config(production);
    const Failure unchecked = call(connection({}));
    EXPECT_EQ(unchecked.kind, "connection");
    EXPECT_EQ(unchecked.message, "Няма потвърдена връзка с Google. Непроверена работна API настройка.");
    EXPECT_TRUE(rec.sent.empty());

    Connection checked = connection({});
    // A check that does not throw accepts the configuration. The single request then carries the
    // token of the road's own provider, because the local-only block that replaces it is not
    // entered.
    checked.road.release_check = [](const Json&) {};
    // The action `list` asks for compression, but the Recorder answers without it; the plain reply
    // is accepted all the same.
    EXPECT_EQ(transport_failure([&] { remote(store, "list", Json::object(), checked); }).kind, "none");
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].headers[1].second, "Bearer vault-token");
}

}  // namespace
}  // namespace mealtix::apps_script_api
