/*
 * Performs one blocking HTTP call per send through libcurl and turns the outcome into a Response
 * or an HttpError. send configures an easy handle, perform runs it directly or through a multi
 * handle that a stop signal can interrupt, and on_body collects the body in a Sink on the stack of
 * send. Handles live for one call; only the start-up of the library is shared. The order in which
 * send examines the outcome decides which error the caller sees.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/sqlite.hpp"

namespace mealtix::http_client {

namespace {

// Concurrent first calls wait for one initialisation. If the lambda throws, the flag stays unset
// and the next send tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError(HttpError::Kind::Network, "the HTTP client cannot start");
    });
}

struct Sink {
    std::string body;
    std::size_t keep;  // max_bytes + 1: enough to see that the limit was passed
    bool over = false;
};

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Cannot wrap below zero, because neither branch stores more than room.
    const std::size_t room = sink->keep - sink->body.size();
    if (n > room) {
        sink->body.append(data, room);
        sink->over = true;
        return 0;  // aborts the transfer: nothing past the limit is read
    }
    sink->body.append(data, n);
    return n;
}

// How often a transfer looks at its stop signal while it waits for the network.
constexpr int kStopCheckMs = 100;

// Frees the handle and the header list on every way out of send, throws included. curl keeps only
// a pointer to the list, so the list must outlive the transfer.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// An easy handle has to be detached before it or the multi handle is cleaned up. Multi is local to
// perform and so ends while the Easy in send still lives. easy stays null until the handle was
// really added.
struct Multi {
    CURLM* handle = curl_multi_init();
    CURL* easy = nullptr;
    ~Multi() {
        if (easy) curl_multi_remove_handle(handle, easy);
        if (handle) curl_multi_cleanup(handle);
    }
};

// curl_easy_perform, except that a set stop signal aborts the transfer: curl's own
// progress callback may wait a second between calls, longer than shutdown may take.
CURLcode perform(CURL* h, const StopSignal* stop) {
    if (!stop) return curl_easy_perform(h);
    if (stop->is_set()) return CURLE_ABORTED_BY_CALLBACK;
    Multi multi;
    if (!multi.handle || curl_multi_add_handle(multi.handle, h) != CURLM_OK) return CURLE_FAILED_INIT;
    multi.easy = h;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.handle, &running) != CURLM_OK) return CURLE_RECV_ERROR;
        int left = 0;
        // Read before the stop signal is looked at, so a transfer that finished in this turn keeps
        // its own result. Only one transfer is attached, so the first finished message is the
        // answer.
        while (CURLMsg* message = curl_multi_info_read(multi.handle, &left))
            if (message->msg == CURLMSG_DONE) return message->data.result;
        if (stop->is_set()) return CURLE_ABORTED_BY_CALLBACK;
        // Network activity ends the wait early, so the interval limits how late a stop is noticed
        // and does not slow the transfer.
        if (curl_multi_poll(multi.handle, nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
    }
}

}  // namespace

Response send(const Request& request) {
    sql::assert_no_write_transaction();
    global_init();
    Easy easy;
    if (!easy.handle) throw HttpError(HttpError::Kind::Network, "the HTTP client cannot start");
    CURL* h = easy.handle;

    Sink sink{{}, request.max_bytes + 1};
    for (const auto& [name, value] : request.headers)
        easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    // curl would otherwise wait for "100 Continue" before a large body.
    easy.headers = curl_slist_append(easy.headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Any other scheme, file: for example, fails instead of being fetched.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
    // Keeps curl from using signals for its time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy this buffer; request.body must stay unchanged until perform returns.
        // The explicit size lets the body contain nul bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    const CURLcode code = perform(h, request.stop);
    // Stays 0 when no response line arrived.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (code == CURLE_OPERATION_TIMEDOUT) throw HttpError(HttpError::Kind::Timeout, "the request timed out", status);
    // Outranks every failure but the time-out: a 503 whose connection then breaks is still a
    // Status error and carries the part of the body that was read.
    if (status != 0 && (status < 200 || status > 299))
        throw HttpError(HttpError::Kind::Status, "HTTP status " + std::to_string(status), status,
                        std::move(sink.body));
    // The abort by on_body also leaves an error in code, so this test must precede the general
    // one, which would report Network.
    if (sink.over)
        throw HttpError(HttpError::Kind::TooLarge, "the body is longer than the limit", status, std::move(sink.body));
    if (code != CURLE_OK) throw HttpError(HttpError::Kind::Network, curl_easy_strerror(code), status);
    return Response{status, std::move(sink.body)};
}

}  // namespace mealtix::http_client
