#pragma once
// What the till needs from the operating system: where the profile lives, the
// single-instance lock, the system browser, the PDF font and the host name.
//
// Paths are std::filesystem::path values joined with operator/, so each system gets
// its own separator when the program runs there. When the Windows or macOS rules are
// computed on another system (tests), the joins use that system's separator; compare
// such paths by their components, not as text.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/workers.hpp"

namespace mealtix::platform {

namespace fs = std::filesystem;

// Environment lookup: nullopt when the variable is unset. Everything that reads the
// environment takes one of these, so tests never touch the real environment.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment (read at each lookup; UTF-8 on Windows too).
Env process_env();
// Only the value "1" switches a flag variable on.
bool env_flag(const Env& env, const char* name);
// A fixed environment, for tests and for callers that compute one.
Env fixed_env(std::map<std::string, std::string> values);

enum class System { Windows, Mac, Other };

// The system this program was built for.
constexpr System current_system() {
#if defined(_WIN32)
    return System::Windows;
#elif defined(__APPLE__)
    return System::Mac;
#else
    return System::Other;
#endif
}

// "Windows", "Mac" or "Desktop"; the page adapts its wording to it.
std::string platform_name(System system);
std::string platform_name();

// True for the installed build (compile definition MEALTIX_PACKAGED_BUILD=1).
bool packaged_build();

// The user's home folder: USERPROFILE on Windows, else HOME, else the password
// database. Empty when none is known.
fs::path home_directory(const Env& env);

// The profile folder. MEALTIX_DATA wins; a test run without it is refused
// (RuleError), as is a packaged build on a system other than Windows and macOS.
// A home folder that a rule needs but that is empty is a FileError.
fs::path data_directory(const Env& env, System system, const fs::path& home, bool packaged);
// The same for this process: its environment, system, home folder and build kind.
fs::path data_directory();

// The TrueType font embedded in PDF reports.
fs::path pdf_font(const Env& env, System system);
fs::path pdf_font();

// A packaged build refuses a profile whose ledger is missing or empty while other
// files are there (RuleError); a development build accepts any profile.
void validate_existing_profile(const fs::path& folder, bool packaged);

// From now on the process creates files and folders for its owner only (umask 077), on
// systems with such permissions; nothing on Windows. Called once at start, before the
// profile folder, the lock or the ledger exists; SQLite's side files follow the ledger.
void owner_only_new_files();

// Creates the profile folder (with parents) and makes it owner-only (0700) on systems
// with such permissions, also when it already exists: a profile of an older version,
// made readable by every user, is closed that way without touching the files inside.
// Failing to tighten a folder the till cannot change is no error; it still opens.
void create_profile_folder(const fs::path& folder);

// Names in the profile folder that do not make a profile "existing".
inline constexpr const char* transient_profile_files[] = {
    "application.lock", "startup-error.log", "installation-check.json", "running-url.txt"};

// The open, locked `application.lock`. The lock lasts while the object lives (or
// until release()); the system drops it when the process ends.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const;
    void release() noexcept;
    const fs::path& path() const { return path_; }

private:
    friend InstanceLock acquire_instance_lock(const fs::path& folder);
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
#endif
    fs::path path_;
};

// Takes `application.lock` in folder without waiting. InstanceAlreadyRunning when
// another holder has it (another process, or another open handle in this one);
// FileError for any other failure.
InstanceLock acquire_instance_lock(const fs::path& folder);

// Starts the system's browser on our own loopback URL, without a shell and without
// waiting. Only `http://127.0.0.1:<port>` optionally followed by a path is accepted;
// anything else, or a missing opener, gives false. The opener process is reaped by one
// of the workers.
bool open_browser(const std::string& url, Workers& workers);
// The same for a provider's sign-in page: any https URL without blanks or controls.
bool open_sign_in_page(const std::string& url, Workers& workers);
// Whether open_browser would accept the URL.
bool loopback_url(const std::string& url);

// The computer's host name (UTF-8); empty when the system does not say.
std::string host_name();

// A modal error message (error icon, OK button) on Windows, where the packaged till has no
// console; elsewhere nothing, the message goes to the standard error stream instead.
void show_error_box(const std::string& title, const std::string& text);

namespace detail {
// Starts `program url` without waiting (standard streams on /dev/null; a worker reaps
// the child when it ends, or gives up at the stop signal and leaves it to the system).
// posix_spawnp semantics: a name without '/' is looked up in PATH. False when it cannot
// be started. POSIX only.
bool spawn_opener(const std::string& program, const std::string& url, Workers& workers);
}  // namespace detail

}  // namespace mealtix::platform
