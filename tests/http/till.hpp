#pragma once
// Runs the built till on a temporary profile and talks to it over loopback, as the page does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

extern char** environ;

namespace mealtix::testing {

namespace fs = std::filesystem;

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    Json json() const { return json::parse(body); }
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
inline std::optional<Response> exchange(std::uint16_t port, const std::string& raw) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    Response r;
    const std::string head = reply.substr(0, head_end);
    r.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = next;
    }
    r.body = reply.substr(head_end + 4);
    return r;
}

class Till {
public:
    explicit Till(fs::path profile = {}, std::map<std::string, std::string> env = {})
        : profile_(profile.empty() ? fs::temp_directory_path() / ("mealtix-http-" + crypto::uuid4()) : profile),
          owned_(profile.empty()), env_(std::move(env)) {}
    ~Till() {
        stop();
        if (owned_) fs::remove_all(profile_);
    }

    const fs::path& profile() const { return profile_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    // Starts the program and waits for the URL file; returns the exit status instead
    // when the program ends first.
    std::optional<int> start(std::vector<std::string> args = {}) {
        pid_ = launch(args);
        const fs::path url = profile_ / "running-url.txt";
        for (int i = 0; i < 400; ++i) {
            if (auto status = finished()) return status;
            if (fs::exists(url)) {
                const std::string text = files::read(url);
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
                const Response page = *testing::exchange(port_, "GET / HTTP/1.1\r\nHost: " + default_host() + "\r\n\r\n");
                const std::string marker = "name=\"tixel-token\" content=\"";
                const auto at = page.body.find(marker);
                if (at == std::string::npos) throw std::runtime_error("page without token");
                token_ = page.body.substr(at + marker.size(), 43);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("the till did not start");
    }

    // Runs the program to its end and gives its exit status.
    int run(std::vector<std::string> args = {}) {
        pid_t pid = launch(args);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits for the program to end by itself; gives its exit status.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto status = finished()) return *status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    Response get(const std::string& path, std::optional<std::string> host = {}) const {
        return request("GET " + path + " HTTP/1.1\r\nHost: " + host.value_or(default_host()) +
                       "\r\nX-Tixel-Token: " + token_ + "\r\n\r\n");
    }
    Response post(const std::string& path, const std::string& body) const {
        return request("POST " + path + " HTTP/1.1\r\nHost: " + default_host() + "\r\nX-Tixel-Token: " + token_ +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }
    Response post(const std::string& path, const char* body) const { return post(path, std::string(body)); }
    Response post(const std::string& path, const Json& body) const { return post(path, json::storage(body)); }
    Response request(const std::string& raw) const {
        auto r = exchange(port_, raw);
        if (!r) throw std::runtime_error("no reply");
        return *r;
    }
    std::string default_host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t launch(const std::vector<std::string>& args) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("MEALTIX_")) env_text.push_back(entry);
        }
        std::map<std::string, std::string> own = {
            {"MEALTIX_DATA", profile_.string()}, {"MEALTIX_PORT", "0"}, {"MEALTIX_NO_BROWSER", "1"}};
        for (const auto& [k, v] : env_) own[k] = v;
        for (const auto& [k, v] : own) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {MEALTIX_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, MEALTIX_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start the till");
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::optional<int> finished() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return std::nullopt;
    }

    fs::path profile_;
    bool owned_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace mealtix::testing
