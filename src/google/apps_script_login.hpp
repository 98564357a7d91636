#pragma once
// Owner sign-in: the installed-application OAuth flow with PKCE in the system browser,
// a loopback callback on 127.0.0.1, the owner test, and the credentials saved to the
// vault. One sign-in at a time per process, with a status the page polls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/workers.hpp"
#include "google/apps_script_oauth.hpp"

namespace mealtix::apps_script_login {

// Algorithm of the pinned target, then the client description's `installed` must name
// the pinned client, project and the provider's endpoints; LoginError otherwise.
void validate_client(const Json& config, const Json& client, const api_release_target::Endpoints& endpoints =
                                                                 api_release_target::google());

using Audit = std::function<void(const Json& record)>;

struct Options {
    std::chrono::milliseconds timeout = std::chrono::seconds(900);
    Audit audit;  // records carry `event`, `seconds` and the event's members; never a secret
    // Replacements of the owner test and of the credential saver; empty: the real ones.
    std::function<void(const Json& credentials)> verify;
    std::function<void(const Json& config, const Json& credentials)> saver;
    // Set: the attempt ends with the cancel message at its next look.
    std::function<bool()> cancelled;
    apps_script_oauth::Services services;
};

// Runs one sign-in; returns {"status": "PASS", "ownerVerified": true, "vaultOnly": true,
// "workingAppsChanged": false} or fails with LoginError.
Json authorize(const Json& config, const Json& client, const std::function<void(const std::string&)>& open_url,
               Options options = {});

// The sign-in status and its one login thread.
class Login {
public:
    // open_url opens the sign-in page; the services and time-out are the attempt's.
    using Opener = std::function<void(const std::string& url, Workers& workers)>;
    explicit Login(Opener opener = {}, apps_script_oauth::Services services = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(900), Audit audit = {});

    // Reads and checks the client file, then starts the login thread on `workers`,
    // unless one runs; returns a copy of the status.
    Json start(const Json& config, const std::filesystem::path& client_file, Workers& workers);
    Json cancel();
    Json status() const;

private:
    Json status_locked() const;

    Opener opener_;
    apps_script_oauth::Services services_;
    std::chrono::milliseconds timeout_;
    Audit audit_;

    mutable std::mutex mutex_;
    std::string phase_ = "idle";
    std::string message_;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace mealtix::apps_script_login
