// The API run answer: any bytes give the gateway's reply object or one of the transport's
// own refusals, never another failure. The first byte picks what the rest is: the raw
// answer, the gzip member of a compressed reply, or the Base64 text of its data.
#include <set>
#include <string>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "google/apps_script_api.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

std::string answer_of(const Json& reply) {
    return json::compact(Json{{"done", true}, {"response", {{"result", json::compact(reply)}}}});
}

const std::set<std::string>& refusals() {
    static const std::set<std::string> texts = {
        "Невалиден API отговор.",
        "Google API не потвърди изпълнението. Нужно е сверяване.",
        "Изпълнението още не е потвърдено.",
        "Нужен е API адаптерът, запазващ оригиналния JSON.",
        "Невалиден JSON от API адаптера.",
        "Липсва резултат от тестовата функция.",
        "Невалиден компресиран API отговор.",
    };
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::bytes_of(data + 1, size - 1);
    std::string raw;
    switch (data[0] % 3) {
        case 0: raw = std::string(rest); break;
        case 1: raw = answer_of(Json{{"encoding", "gzip-base64-v1"}, {"data", crypto::base64(rest)}}); break;
        default:
            // Only UTF-8 text can stand in a JSON string.
            if (!text::valid_utf8(rest)) return 0;
            raw = answer_of(Json{{"encoding", "gzip-base64-v1"}, {"data", std::string(rest)}});
    }
    try {
        const Json reply = apps_script_api::decode_operation(raw);
        if (!reply.is_object()) fuzz::broken("not an object");
        if (data[0] % 3 != 0 && reply.value("encoding", Json()) == "gzip-base64-v1" && reply.size() == 2 &&
            reply.contains("data") && json::compact(reply).size() > apps_script_api::MAX_INFLATED)
            fuzz::broken("inflated past the limit");
    } catch (const ApiTransportError& e) {
        if (!refusals().count(e.what())) fuzz::broken("unknown refusal");
    }
    return 0;
}
