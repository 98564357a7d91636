#pragma once
// The reading of one request's line and headers and of its declared body length,
// apart from the socket: the server feeds the same parser and the same checks.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mealtix::http {

using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

inline constexpr const char* kBadRequest = "Невалидна заявка.";
inline constexpr const char* kBodyTooLarge = "Невалиден размер на файла";

// What the server does with a head it cannot use: nothing (silent), 400 or 431.
enum class HeadFailure { none, silent, bad_request, too_large };

// Bounds the request line and headers together; the body is read_body's to judge.
void limit_head(HeadParser& parser, std::size_t header_bytes);
// The answer to a failed read of the head.
HeadFailure read_failure(const boost::system::error_code& ec);
// A complete head is served only as HTTP/1.0 or 1.1 with a UTF-8 target.
bool acceptable(const RequestHead& head);
// Content-Length as sent (0 when absent); nullopt when it is malformed.
std::optional<std::uint64_t> content_length(const RequestHead& head);
// The number of body bytes to read. Fails with InputError for a Transfer-Encoding or a
// malformed length (kBadRequest) and for a length above max (kBodyTooLarge).
std::uint64_t body_length(const RequestHead& head, std::uint64_t max);

// Bytes received so far fed to the parser, as the socket read does; end: the peer has
// closed its side after them.
struct HeadReading {
    HeadFailure failure = HeadFailure::none;
    bool complete = false;      // the head is parsed and acceptable
    std::size_t consumed = 0;   // bytes of the head; what follows is body
};
HeadReading read_head(HeadParser& parser, std::string_view bytes, bool end);

}  // namespace mealtix::http
