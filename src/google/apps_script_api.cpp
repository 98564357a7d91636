/*
 * Carries one gateway action over HTTP and turns the answer into a checked reply object. remote
 * applies the environment guard and picks the road, exchange builds and sends the request,
 * decode_operation unwraps the answer, and validate_gateway_result judges the reply last. exchange
 * and decode_operation fail with ApiTransportError, which remote rewraps through
 * connection_failure; a retryable failure is thereby recorded in this thread's CYCLE.
 * Configuration, payload and token are tested before the opener is called, so a refusal there
 * costs no request.
 */
#include "google/apps_script_api.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "google/connection_file.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"

namespace mealtix::apps_script_api {

namespace {

using http_client::HttpError;

constexpr const char* kConnectionPrefix = "Няма потвърдена връзка с Google. ";
// Sent as responseEncoding and compared with the reply's encoding, so both directions depend on
// this one name.
constexpr const char* kCompressed = "gzip-base64-v1";

// Searched as substrings of the gateway's error text after case folding; a hit turns a business
// refusal into a retryable connection failure.
constexpr std::array<const char*, 11> kTransientPhrases = {
    "server error occurred",
    "service unavailable",
    "service timed out",
    "too many requests",
    "възникна грешка в сървъра",
    "service invoked too many times",
    "service using too much computer time",
    "too many scripts running",
    "exceeded maximum execution time",
    "lock timeout",
    "времето за изчакване на заключването изтече",
};

// The flags stand in the order retryable, auth_required: a call ending in `false, true` asks for a
// sign-in, one ending in a single `true` allows a retry.
[[noreturn]] void fail(const char* message, bool retryable = false, bool auth_required = false) {
    throw ApiTransportError(message, retryable, auth_required);
}

// Statuses after which the same request may succeed later. Others, such as 302, 404 or 501, are
// reported as not retryable.
bool retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Walks arrays and object values to any depth. JSON has no notation for NaN or infinity, so such a
// number has to be found before the request becomes text.
bool finite_numbers(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const Json& item : value)
            if (!finite_numbers(item)) return false;
    return true;
}

// The identifier is put into the URL path without escaping, so a slash, a dot or a non-ASCII byte
// must be refused here. Lengths 20 and 200 are still accepted.
bool deployment_id(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& id = value.get_ref<const std::string&>();
    if (id.size() < 20 || id.size() > 200) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// One gzip member and nothing after it, inflated to at most MAX_INFLATED bytes.
std::string inflate_member(std::string_view packed) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib
    // stream is an error.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    // Frees zlib's state on each way out, including an exception from growing the output.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());

    std::string out;
    constexpr std::size_t kChunk = 1 << 16;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        // Room for one byte past the limit, so that "more than the limit" is seen.
        const std::size_t room = std::min(kChunk, MAX_INFLATED + 1 - out.size());
        // No room is left once 12,000,001 bytes are out and the stream still has not ended. Empty
        // text is the refusal value of this function.
        if (room == 0) return {};
        const std::size_t before = out.size();
        out.resize(before + room);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        zs.avail_out = static_cast<uInt>(room);
        ret = inflate(&zs, Z_NO_FLUSH);
        // Drops the part of the chunk that inflate left unfilled, so out.size() counts real bytes
        // and the next room is right.
        out.resize(before + room - zs.avail_out);
        if (ret != Z_OK && ret != Z_STREAM_END) return {};
        // When the output is full instead, zlib may still hold bytes to hand over, and the loop
        // goes on even without input.
        if (ret == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) return {};  // stream cut short
    }
    // The last chunk can reach the extra byte and end the stream in the same call, so the limit is
    // tested again. Input left over means something follows the member.
    if (out.size() > MAX_INFLATED || zs.avail_in != 0) return {};
    return out;
}

// Undoes the wrapper in the order base64, gzip, JSON. Each failure gives the same message and is
// not retryable.
Json decompressed(const Json& wrapper) {
    const auto refuse = [] { fail("Невалиден компресиран API отговор."); };
    const Json& data = json::member(wrapper, "data");
    if (!data.is_string()) refuse();
    std::string packed;
    try {
        packed = crypto::base64_decode(data.get_ref<const std::string&>());
    } catch (const std::exception&) {
        refuse();
    }
    const std::string text = inflate_member(packed);
    // Empty means either a refused stream or one that held nothing; neither is a JSON object.
    if (text.empty()) refuse();
    Json value;
    try {
        value = json::parse(text);
    } catch (const std::exception&) {
        refuse();
    }
    if (!value.is_object()) refuse();
    return value;
}

// A missing or null error gets a general text, and a structured one is shown as JSON. The cut at
// 300 code points comes before the search for transient phrases, so a phrase beyond it has no
// effect.
std::string cut_error_text(const Json& reply) {
    const Json& error = json::member(reply, "error");
    std::string text;
    if (error.is_null()) text = "Google не потвърди операцията.";
    else if (error.is_string()) text = error.get<std::string>();
    else text = json::compact(error);
    return text::prefix(text, 300);
}

// Folding both sides lets capitals match, in Cyrillic as well as in Latin.
bool transient(const std::string& text) {
    const std::string folded = text::casefold(text);
    for (const char* phrase : kTransientPhrases)
        if (folded.find(text::casefold(phrase)) != std::string::npos) return true;
    return false;
}

}  // namespace

// The marker is set when the error is built, whether or not the caller throws it. A call that is
// not retryable leaves an earlier marker in place.
GoogleConnectionError connection_failure(const std::string& message, bool retryable) {
    GoogleConnectionError error(kConnectionPrefix + message, retryable);
    if (retryable) CYCLE.failure = error;
    return error;
}

// Returns the reference it was given, so the reply must outlive its use. `ok` is tested before the
// versions: a refusal then reaches the user with the gateway's own text.
const Json& validate_gateway_result(const Json& result) {
    if (!result.is_object()) throw connection_failure("Невалиден отговор.");
    if (!json::is_true(result, "ok")) {
        const std::string text = cut_error_text(result);
        if (transient(text)) throw connection_failure("Google временно не потвърди заявката.", true);
        throw GoogleBusinessError(text);
    }
    const Json& version = json::member(result, "gatewayVersion");
    // The number 1.0 passes, while the string "1" does not.
    if (!version.is_number() || version != 1)
        throw RuleError(
            "Нужен е новият отделен защитен проект за настолното приложение. Не използвай стария публичен адрес.");
    const Json& protocol = json::member(result, "protocol");
    if (!protocol.is_number() || protocol != 3)
        throw RuleError("Обнови Google допълнението за отчет на връщанията (версия 0.5).");
    return result;
}

std::string validate_config(const Json& config, const ReleaseCheck& release_check, std::string_view origin) {
    if (json::member(config, "apiEnvironment") == "production") {
        // Without the pinned release target nothing reaches the working project.
        if (!release_check) fail("Непроверена работна API настройка.");
        try {
            release_check(config);
        } catch (const std::exception&) {
            // The check's own text is dropped; the caller sees one message for a missing and for a
            // failed check.
            fail("Непроверена работна API настройка.");
        }
    } else if (!json::is_true(config, "testOnly") || json::member(config, "scriptId") != TEST_SCRIPT_ID) {
        fail("API пробата е разрешена само за синтетичния проект.");
    }
    const Json& deployment = json::member(config, "apiDeploymentId");
    if (!deployment_id(deployment)) fail("Липсва фиксирано API внедряване.");
    return std::string(origin) + "/v1/scripts/" + deployment.get<std::string>() + ":run";
}

Json exchange(const Json& config, const Json& payload, const Road& road) {
    const std::string url = validate_config(config, road.release_check, road.origin);
    if (!payload.is_object()) fail("Невалидна API заявка.");
    const std::string token = road.token_provider ? road.token_provider(config) : std::string();
    // A line break in the token would end the Authorization header early and start another one.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
        fail("Нужно е Google влизане.", false, true);

    // A copy, because the encoding wish is added to it while the caller's payload stays as it was.
    Json request = payload;
    // Only the snapshot is large enough to be worth compressing.
    if (json::member(request, "action") == "list") request["responseEncoding"] = kCompressed;
    if (!finite_numbers(request)) fail("Невалидна API заявка.");
    Json body = Json::object();
    body["function"] = FUNCTION;
    // The request travels as text inside the outer JSON: {"key":"k"} becomes the single string
    // parameter "{\"key\":\"k\"}". Its quotes are therefore escaped twice on the wire.
    body["parameters"] = Json::array({json::compact(request)});
    body["devMode"] = false;

    http_client::Request http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", "Bearer " + token}};
    http.body = json::storage(body);
    http.timeout = road.timeout;
    http.max_bytes = MAX_RESPONSE;
    http.stop = road.stop;

    http_client::Response answer;
    try {
        answer = road.opener ? road.opener(http) : http_client::send(http);
    } catch (const HttpError& e) {
        // Timeout and Network leave the switch for the retryable failure below; the status is read
        // just for the Status kind.
        switch (e.kind) {
            case HttpError::Kind::Status:
                if (e.status == 401 || e.status == 403)
                    fail("Нужно е Google влизане или проверка на API достъпа.", false, true);
                throw ApiTransportError("Google API върна HTTP " + std::to_string(e.status) +
                                            ". Операцията остава непотвърдена.",
                                        retryable_status(e.status), false);
            case HttpError::Kind::TooLarge:
                fail("Непълен или прекалено голям API отговор.");
            case HttpError::Kind::Timeout:
            case HttpError::Kind::Network:
                break;
        }
        fail("API връзката прекъсна. Операцията остава непотвърдена.", true);
    }
    // max_bytes is a request to the opener; one supplied by the road may return more, so the size
    // is tested here too.
    if (answer.body.size() > MAX_RESPONSE) fail("Непълен или прекалено голям API отговор.");
    return decode_operation(answer.body);
}

// `error` is read before `done`, so an operation that carries both counts as failed. The result
// must be a string holding JSON; a missing response ends in the same refusal as a result of
// another type.
Json decode_operation(std::string_view raw) {
    Json operation;
    try {
        operation = json::parse(raw);
    } catch (const std::exception&) {
        fail("Невалиден API отговор.");
    }
    if (!operation.is_object()) fail("Невалиден API отговор.");
    // The run may have happened: only a reconciliation can tell.
    if (json::flag(operation, "error")) fail("Google API не потвърди изпълнението. Нужно е сверяване.");
    if (!json::is_true(operation, "done")) fail("Изпълнението още не е потвърдено.", true);
    const Json& result = json::member(json::member(operation, "response"), "result");
    if (!result.is_string()) fail("Нужен е API адаптерът, запазващ оригиналния JSON.");
    Json reply;
    try {
        reply = json::parse(result.get_ref<const std::string&>());
    } catch (const std::exception&) {
        fail("Невалиден JSON от API адаптера.");
    }
    if (!reply.is_object()) fail("Липсва резултат от тестовата функция.");
    if (json::member(reply, "encoding") == kCompressed) return decompressed(reply);
    return reply;
}

std::optional<std::string> synthetic_origin(std::string_view value) {
    std::string_view rest;
    for (const std::string_view host : {"http://127.0.0.1:", "http://[::1]:"})
        if (value.starts_with(host)) rest = value.substr(host.size());
    // An unknown host leaves rest empty, like a missing port. At most five digits keep the sum
    // below 100000, so it cannot overflow; 65536 is then refused by the range test.
    if (rest.empty() || rest.size() > 5 || rest[0] == '0') return std::nullopt;
    unsigned port = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return std::string(value);
}

std::chrono::milliseconds synthetic_timeout(const platform::Env& env) {
    const auto value = env("MEALTIX_SYNTHETIC_API_TIMEOUT_MS");
    if (!value) return API_TIMEOUT;
    unsigned ms = 0;
    // from_chars takes no sign for an unsigned number and reports overflow. Comparing end with the
    // end of the text refuses "2s", where parsing stops at the s.
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), ms);
    if (error != std::errc() || end != value->data() + value->size() || ms < 100) return API_TIMEOUT;
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), API_TIMEOUT);
}

void check_synthetic_gateway(const platform::Env& env) {
    // Setting the variable is enough, whatever its value.
    if (env("MEALTIX_SYNTHETIC_GATEWAY") &&
        environment_guard::mode(env) != environment_guard::Mode::LocalSynthetic)
        throw RuleError("Синтетичният Google шлюз е позволен само в синтетичен тестов профил.");
}

// The guard runs before the `enabled` test and before the request is built. Its RuleError leaves
// unchanged in the first block, but becomes a connection error in local-only mode.
Json remote(Store& s, std::string_view action, const Json& args, const Connection& connection) {
    const platform::Env& env = connection.env;
    const Json config = connection_file::credentials(s);

    if (environment_guard::common_enabled(env)) {
        environment_guard::assert_profile(s.path, connection.root, env);
        const char* expected =
            environment_guard::expected_registry_environment(env) == "common-test" ? "test" : "production";
        environment_guard::assert_target(config, expected, environment_guard::registry(connection.root));
    }

    // A copy, so that the synthetic settings below last for this call alone. opener and stop are
    // kept from the connection in both cases.
    Road road = connection.road;
    if (env("MEALTIX_LOCAL_ONLY") == "1") {
        const auto gateway = env("MEALTIX_SYNTHETIC_GATEWAY");
        try {
            if (!gateway) environment_guard::local_only_transport(config, environment_guard::registry(connection.root));
            environment_guard::assert_target(config, "test", environment_guard::registry(connection.root));
        } catch (const RuleError& e) {
            throw connection_failure(e.what());
        }
        const auto origin = synthetic_origin(*gateway);
        if (!origin)
            throw connection_failure(
                "Синтетичният Google шлюз трябва да е http://127.0.0.1:ПОРТ или http://[::1]:ПОРТ.");
        // Replaces the provider, so the owner's token is not sent to the loopback gateway.
        road.token_provider = [](const Json&) { return std::string(SYNTHETIC_TOKEN); };
        road.release_check = nullptr;
        road.origin = *origin;
        road.timeout = synthetic_timeout(env);
    }

    if (!json::is_true(config, "enabled")) throw RuleError("Връзката с Google е изключена.");

    Json request = Json::object();
    request["key"] = json::member(config, "key");
    request["action"] = std::string(action);
    if (args.is_object())
        for (const auto& [name, value] : args.items()) request[name] = value;

    Json reply;
    try {
        reply = exchange(config, request, road);
    } catch (const ApiTransportError& e) {
        // The retry flag is carried over; auth_required is not, and a needed sign-in shows in the
        // message alone.
        throw connection_failure(e.what(), e.retryable);
    }
    // The result is a reference to the local reply; returning Json by value copies it before reply
    // is destroyed.
    return validate_gateway_result(reply);
}

}  // namespace mealtix::apps_script_api
