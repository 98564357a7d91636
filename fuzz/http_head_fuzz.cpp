// The request head as the server reads it: request line, headers, the header limit and
// the declared body length. The same bytes split into two reads must be served alike.
#include <cstring>

#include "core/errors.hpp"
#include "platform/http_head.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

struct Outcome {
    http::HeadReading reading;
    std::optional<std::uint64_t> length;
    std::string body_check;  // the body_length refusal, empty when it allows the body
};

Outcome read(std::string_view bytes, std::size_t limit, std::optional<std::size_t> split) {
    http::HeadParser parser;
    http::limit_head(parser, limit);
    Outcome out;
    if (split && *split < bytes.size()) {
        const auto first = http::read_head(parser, bytes.substr(0, *split), false);
        if (first.consumed > *split) mealtix::fuzz::broken("consumed more than was given");
        if (first.failure != http::HeadFailure::none || parser.is_header_done()) {
            out.reading = first;
        } else {
            out.reading = http::read_head(parser, bytes.substr(first.consumed), true);
            out.reading.consumed += first.consumed;
        }
    } else {
        out.reading = http::read_head(parser, bytes, true);
    }
    if (out.reading.consumed > bytes.size()) mealtix::fuzz::broken("consumed more than was given");
    if (!out.reading.complete) return out;

    // What the routes read from a head.
    const auto& head = parser.get();
    (void)head.method_string();
    (void)head.find("Host");
    (void)head.find("X-Tixel-Token");
    out.length = http::content_length(head);
    try {
        const auto n = http::body_length(head, 1024 * 1024);
        if (!out.length || n != *out.length || n > 1024 * 1024) mealtix::fuzz::broken("body length");
    } catch (const InputError& e) {
        out.body_check = e.what();
        if (out.body_check != http::kBadRequest && out.body_check != http::kBodyTooLarge)
            mealtix::fuzz::broken("body refusal message");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte chooses where a second read begins; the rest is what the peer sent.
    const std::size_t split = data[0];
    const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
    for (std::size_t limit : {std::size_t{16 * 1024}, std::size_t{64}}) {
        const Outcome whole = read(bytes, limit, std::nullopt);
        const Outcome parts = read(bytes, limit, split);
        // The parser applies the limit to the window of bytes it looks at in one step
        // (the request line, then the fields it has not yet taken), not to the head as a
        // whole. So a head above the limit may be served or refused (431) depending on
        // where a read ends, but never one within it, and never one three times as long.
        // Which refusal (400 or 431) a broken head gets may also depend on it.
        const auto silent = [](const Outcome& o) { return o.reading.failure == http::HeadFailure::silent; };
        if (whole.reading.complete != parts.reading.complete) {
            const Outcome& served = whole.reading.complete ? whole : parts;
            const Outcome& refused = whole.reading.complete ? parts : whole;
            if (refused.reading.failure != http::HeadFailure::too_large || served.reading.consumed < limit)
                fuzz::broken("a split read differs");
        }
        if (silent(whole) != silent(parts)) fuzz::broken("a split read differs");
        for (const Outcome* o : {&whole, &parts})
            if (o->reading.complete && o->reading.consumed >= 3 * limit) fuzz::broken("a head far above the limit");
        if (!whole.reading.complete && whole.reading.failure == http::HeadFailure::none)
            fuzz::broken("a head ended by the peer is neither served nor refused");
        if (whole.reading.complete && parts.reading.complete &&
            (whole.reading.consumed != parts.reading.consumed || whole.length != parts.length ||
             whole.body_check != parts.body_check))
            fuzz::broken("a split read differs");
    }
    return 0;
}
