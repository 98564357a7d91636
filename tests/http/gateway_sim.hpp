/*
 * Runs a Python script as a child process for as long as the object lives and talks to it over
 * HTTP. The constructor blocks until the child has written its port to a temporary file, so the
 * address is usable once construction succeeds. Control calls then travel as JSON through one
 * shared request method, and the destructor ends the child.
 */
#pragma once
// The gateway simulator of tools/ as a child process on a free loopback port, and its
// control interface (faults, snapshot, the record of every request it received).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

extern char** environ;

namespace mealtix::testing {

class GatewaySim {
public:
    GatewaySim() {
        // The random part keeps test processes running side by side from reading each other's
        // port.
        const std::filesystem::path port_file =
            std::filesystem::temp_directory_path() / ("mealtix-gateway-sim-" + crypto::uuid4());
        const std::string script = std::string(MEALTIX_SOURCE_DIR) + "/tools/gateway-sim";
        std::string port_arg = port_file.string();
        std::vector<std::string> args = {"python3", "-B", script, "--port", "0", "--port-file", port_arg};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn returns. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is discarded; errors of the script still reach the test log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the gateway simulator");
        posix_spawn_file_actions_destroy(&actions);
        // Up to 400 waits of 25 ms, about 10 seconds. A file that exists but is still empty counts
        // as not ready.
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::error_code ec;
            if (std::filesystem::exists(port_file, ec)) {
                const std::string text = text::strip(files::read(port_file));
                if (!text.empty()) port_ = std::stoi(text);
            }
        }
        std::filesystem::remove(port_file);
        if (port_ == 0) throw std::runtime_error("the gateway simulator did not start");
    }
    ~GatewaySim() {
        // kill with a pid of -1 would signal every process the user may signal, hence the check.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting collects the exit status, so no zombie process remains.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would stop and wait for the same child a second time.
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        http_client::Request r;
        r.method = method;
        r.url = origin() + "/_control/" + path;
        // With a null body the request carries neither content nor a content type.
        if (!body.is_null()) {
            r.headers = {{"Content-Type", "application/json"}};
            r.body = json::storage(body);
        }
        r.timeout = std::chrono::seconds(10);
        // 64 << 20 is 67108864 bytes, or 64 MiB; the record of requests holds whole bodies in
        // base64.
        r.max_bytes = 64 << 20;
        return json::parse(http_client::send(r).body);
    }
    void fault(const Json& fault) const { control("POST", "fault", fault); }
    void reset() const { control("POST", "reset", Json::object()); }
    // Every request the simulator received, controls left out.
    Json requests() const { return control("GET", "requests")["requests"]; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace mealtix::testing
