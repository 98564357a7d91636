// Strict Base64 and its URL form: any bytes come back from their text, and a text that
// is accepted is the one text of the bytes it gives.
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

void check(std::string_view input, std::string (*encode)(std::string_view),
           std::string (*decode)(std::string_view), const char* name) {
    if (decode(encode(input)) != input) fuzz::broken(name);
    try {
        const std::string bytes = decode(input);
        if (encode(bytes) != input) fuzz::broken(name);
    } catch (const InputError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes_of(data, size);
    check(input, crypto::base64, crypto::base64_decode, "base64");
    check(input, crypto::base64url, crypto::base64url_decode, "base64url");
    return 0;
}
