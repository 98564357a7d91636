/*
 * Checks that a call to a server which accepts and then stays silent ends by the stop signal or by
 * its own time-out. A helper thread plays the server while the test thread blocks in send. It also
 * stores the accepted descriptor, so it must be joined before that descriptor is closed.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace mealtix {
namespace {

using namespace std::chrono_literals;
using http_client::HttpError;

// A loopback server that takes the request and never answers.
struct SilentServer {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentServer() {
        // The port stays 0, so the system picks a free one; getsockname then tells which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            throw std::runtime_error("listen");
        socklen_t size = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd); }
    // Waits for the client's first bytes, so the call is surely in flight.
    int take_request() {
        const int client = ::accept(fd, nullptr, nullptr);
        char byte;
        (void)::recv(client, &byte, 1, 0);
        return client;
    }
    http_client::Request request(const StopSignal* stop) const {
        http_client::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/run";
        r.body = "{}";
        // Far above the 2 seconds that the stop test allows, so a quick end there cannot be the
        // time-out.
        r.timeout = 45s;
        r.stop = stop;
        return r;
    }
};

TEST(HttpClient, AStopSignalEndsACallInFlightAsANetworkFailure) {
    SilentServer server;
    StopSignal stop;
    int client = -1;
    // The signal is set only after a byte has arrived, so it must interrupt a running transfer and
    // is not caught by the check made before one begins.
    std::thread stopper([&] {
        client = server.take_request();
        stop.set();
    });
    const auto began = std::chrono::steady_clock::now();
    try {
        http_client::send(server.request(&stop));
        ADD_FAILURE() << "the silent server answered";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind, HttpError::Kind::Network);
    }
    stopper.join();
    ::close(client);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    // Once stopped, nothing more is sent.
    const auto again = std::chrono::steady_clock::now();
    // Nobody accepts on the server now, and nothing needs to: perform sees the signal before it
    // creates a multi handle.
    EXPECT_THROW(http_client::send(server.request(&stop)), HttpError);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

TEST(HttpClient, ACallThatWatchesAStopSignalStillTimesOut) {
    SilentServer server;
    StopSignal stop;
    auto request = server.request(&stop);
    // The signal is never set here. The call still takes the multi handle path, where the time-out
    // arrives as the result of a finished transfer.
    request.timeout = 300ms;
    int client = -1;
    std::thread taker([&] { client = server.take_request(); });
    try {
        http_client::send(request);
        ADD_FAILURE() << "the silent server answered";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind, HttpError::Kind::Timeout);
    }
    taker.join();
    ::close(client);
}

}  // namespace
}  // namespace mealtix
