/*
 * Decides whether the head of an HTTP request can be used, must be answered with an error, or is
 * dropped in silence. The limits go onto the parser before any bytes; then either a socket read or
 * read_head drives it, and read_failure turns errors from both into the same outcome. Only a
 * finished head reaches the version and target check, and body_length then judges the declared
 * size.
 */
#include "platform/http_head.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>

namespace mealtix::http {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

std::optional<std::uint64_t> parse_length(std::string_view text) {
    // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the loop cannot
    // overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

void limit_head(HeadParser& parser, std::size_t header_bytes) {
    // Clamped before the cast, which would otherwise turn 2^32 into 0.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // Without this the parser's own default limit could reject a large Content-Length while still
    // reading the head.
    parser.body_limit(boost::none);
}

HeadFailure read_failure(const error_code& ec) {
    // Must precede the category test below, since these errors share the category of parse errors.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return HeadFailure::too_large;
    // The peer closed before sending anything: nobody to answer.
    if (ec == bhttp::error::end_of_stream) return HeadFailure::silent;
    // A parse error, or some bytes and then the end of the peer's side (it may still read).
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
        return HeadFailure::bad_request;
    // A time-out or a socket error.
    return HeadFailure::silent;
}

bool acceptable(const RequestHead& head) {
    return (head.version() == 10 || head.version() == 11) && text::valid_utf8(head.target());
}

std::optional<std::uint64_t> content_length(const RequestHead& head) {
    auto it = head.find(bhttp::field::content_length);
    if (it == head.end()) return 0;
    return parse_length(it->value());
}

std::uint64_t body_length(const RequestHead& head, std::uint64_t max) {
    // Refused even when a Content-Length is present as well.
    if (head.find(bhttp::field::transfer_encoding) != head.end()) throw InputError(kBadRequest);
    const auto length = content_length(head);
    if (!length) throw InputError(kBadRequest);
    // A length equal to max is still accepted.
    if (*length > max) throw InputError(kBodyTooLarge);
    return *length;
}

HeadReading read_head(HeadParser& parser, std::string_view bytes, bool end) {
    HeadReading out;
    error_code ec;
    while (!parser.is_header_done()) {
        const std::size_t used =
            parser.put(boost::asio::buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
        out.consumed += used;
        if (ec == bhttp::error::need_more) {
            // Neither complete nor failed: the caller keeps the bytes after consumed and offers
            // them again with the new ones.
            if (!end) return out;
            // As the stream read does at the end of the peer's side.
            ec = {};
            if (parser.got_some())
                parser.put_eof(ec);
            else
                ec = bhttp::error::end_of_stream;
            // Guarantees an error here, so the loop ends and a truncated head becomes bad_request.
            if (!ec) ec = bhttp::error::partial_message;
        }
        if (ec) {
            out.failure = read_failure(ec);
            return out;
        }
    }
    out.complete = acceptable(parser.get());
    if (!out.complete) out.failure = HeadFailure::bad_request;
    return out;
}

}  // namespace mealtix::http
