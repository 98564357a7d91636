/*
 * Spawns the till as a separate process with its own profile folder and environment, then speaks
 * raw HTTP to it. start() must succeed before any request, because it learns the port from the URL
 * file and the token from the served page, and the request helpers use both. The process id is the
 * shared state: start() sets it, and finished() and stop() clear it once the process has been
 * reaped. The wait helpers poll with a limit, so a till that hangs fails a test instead of
 * blocking it.
 */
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
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "testing/loopback.hpp"

// POSIX leaves this declaration to the program; launch() reads the inherited environment through
// it.
extern char** environ;

namespace mealtix::testing {

namespace fs = std::filesystem;

class Till {
public:
    // Without a profile the object makes up a unique temporary path and owns it; a given folder
    // stays the caller's and survives the destructor. The parameter is copied, not moved, because
    // owned_ is still read from it afterwards.
    explicit Till(fs::path profile = {}, std::map<std::string, std::string> env = {})
        : profile_(profile.empty() ? fs::temp_directory_path() / ("mealtix-http-" + crypto::uuid4()) : profile),
          owned_(profile.empty()), env_(std::move(env)) {}
    ~Till() {
        // The process has to be gone before its folder is removed, or it could still be writing
        // there.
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
        // 400 rounds of 25 ms, about 10 s. The exit is checked before the file in each round, so a
        // program that ends early is reported by its status and not as a timeout.
        for (int i = 0; i < 400; ++i) {
            if (auto status = finished()) return status;
            if (fs::exists(url)) {
                const std::string text = files::read(url);
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
                const Response page = *testing::exchange(port_, "GET / HTTP/1.1\r\nHost: " + default_host() + "\r\n\r\n");
                const std::string marker = "name=\"tixel-token\" content=\"";
                const auto at = page.body.find(marker);
                if (at == std::string::npos) throw std::runtime_error("page without token");
                // Exactly 43 characters are cut out after the marker, so a token of another length
                // would need a change here.
                token_ = page.body.substr(at + marker.size(), 43);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("the till did not start");
    }

    // Runs the program to its end and gives its exit status.
    int run(std::vector<std::string> args = {}) {
        // The id stays local, so a till begun with start() on this object is left as it was.
        pid_t pid = launch(args);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit code is returned as it is, a death by signal as 128 plus its number: SIGKILL, 9,
        // gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits for the program to end by itself; gives its exit status.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto status = finished()) return *status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Not an exit status: the program was still running at the limit, or none was started.
        return -1;
    }

    void stop() {
        // The guard matters beyond saving work: kill() with -1 would signal every process the user
        // may signal, and with 0 the whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Blocks until the process has really ended and reaps it, so a restart or the removal of
        // the folder cannot overlap with it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Ends the program with SIGKILL, as a power cut would: nothing of its own shutdown
    // runs. The address file it leaves behind goes, so that start() on the same profile
    // waits for the new program's address.
    void kill() {
        stop();
        fs::remove(profile_ / "running-url.txt");
    }

    Response get(const std::string& path, std::optional<std::string> host = {}) const {
        return request("GET " + path + " HTTP/1.1\r\nHost: " + host.value_or(default_host()) +
                       "\r\nX-Tixel-Token: " + token_ + "\r\n\r\n");
    }
    Response post(const std::string& path, const std::string& body) const {
        // The length is in bytes, as HTTP requires; a Cyrillic letter counts as two in UTF-8.
        return request("POST " + path + " HTTP/1.1\r\nHost: " + default_host() + "\r\nX-Tixel-Token: " + token_ +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }
    // Without this overload a string literal would convert equally well to std::string and to
    // Json, and the call would be ambiguous.
    Response post(const std::string& path, const char* body) const { return post(path, std::string(body)); }
    Response post(const std::string& path, const Json& body) const { return post(path, json::storage(body)); }
    Response request(const std::string& raw) const {
        auto r = exchange(port_, raw);
        // Only a missing reply throws; an HTTP error status comes back as a normal response for
        // the test to check.
        if (!r) throw std::runtime_error("no reply");
        return *r;
    }
    std::string default_host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The Google status once no cycle runs and the condition holds (at most 15 s).
    Json wait_for_status(const std::function<bool(const Json&)>& done) const {
        Json status;
        for (int i = 0; i < 300; ++i) {
            const Response r = post("/api/google-status", "{}");
            if (r.status == 200) {
                status = r.json()["result"];
                if (status["syncing"] != true && done(status)) return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the Google status did not settle: " + json::storage(status));
    }
    // After the start-up cycle has stored its first copy.
    Json wait_for_first_copy() const {
        return wait_for_status([](const Json& s) { return s["lastSuccess"].is_string() && s["lastSuccess"] != ""; });
    }

private:
    pid_t launch(const std::vector<std::string>& args) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Settings of the same prefix in the developer's shell are dropped, so they cannot
            // change how the till under test behaves.
            if (!entry.starts_with("MEALTIX_")) env_text.push_back(entry);
        }
        std::map<std::string, std::string> own = {
            {"MEALTIX_DATA", profile_.string()}, {"MEALTIX_PORT", "0"}, {"MEALTIX_NO_BROWSER", "1"}};
        // Applied after the defaults, so a test can override them, and the map keeps one value for
        // each name.
        for (const auto& [k, v] : env_) own[k] = v;
        for (const auto& [k, v] : own) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        // The pointers lead into env_text, so they are taken only once it is complete; adding an
        // entry later could move the strings. The same holds for argv below.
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
        // WNOHANG makes waitpid return 0 while the process runs. Once it is reaped the id is
        // cleared, as the system may give that number to another process, which stop() would then
        // kill.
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
