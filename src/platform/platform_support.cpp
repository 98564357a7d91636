/*
 * Gathers what depends on the operating system: environment access, profile and font paths, the
 * single-instance lock, opening a browser and the error box. Path functions take the environment,
 * system and home as arguments, and short overloads fill these in from the running process, so the
 * rules for one system can be tried on another. The instance lock creates its file but not the
 * folder, which must exist first, and the returned object must live as long as the profile is in
 * use. URLs are checked before they are handed to the system's opener.
 */
#include "platform/platform_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/errors.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// POSIX leaves it to the program to declare this variable; the opener below gets its environment
// through it.
extern char** environ;
#endif

#ifndef MEALTIX_PACKAGED_BUILD
// A build that does not set the macro counts as a development build and so uses the development
// folders.
#define MEALTIX_PACKAGED_BUILD 0
#endif

namespace mealtix::platform {

namespace {

// Environment values and configured paths are UTF-8 text.
fs::path utf8_path(const std::string& text) {
    // The char8_t string marks the bytes as UTF-8. From a plain std::string, Windows would read
    // them in the active code page and spoil non-ASCII names.
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A variable set to an empty string counts as unset, so callers go on to their fallback instead of
// building a relative path from nothing.
std::optional<std::string> non_empty(const Env& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}


// Checked only where the home directory is really used, so an unknown home does no harm when an
// environment variable already gives the folder.
const fs::path& need_home(const fs::path& home) {
    if (home.empty()) throw FileError("Could not determine the home directory");
    return home;
}

#ifdef _WIN32
std::string utf8_from_wide(const wchar_t* text) {
    // With length -1 the count includes the terminator: "abc" gives 4, and the string is cut back
    // to 3 at the end. 0 is a failure and 1 an empty text; both return an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::wstring wide_from_utf8(const std::string& text) {
    // The same two-call pattern as in utf8_from_wide: ask for the size, fill, then drop the
    // terminator.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}
#endif

}  // namespace

Env process_env() {
    // Reads the process environment at each call, not once, and copies the value, because the
    // pointer may become invalid when the environment changes.
    return [](const std::string& name) -> std::optional<std::string> {
#ifdef _WIN32
        // The wide variant keeps characters that the active code page cannot express.
        const wchar_t* value = _wgetenv(wide_from_utf8(name).c_str());
        if (!value) return std::nullopt;
        return utf8_from_wide(value);
#else
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
#endif
    };
}

// Only the exact text "1" switches a flag on; "true", "0" and an empty value leave it off.
bool env_flag(const Env& env, const char* name) {
    const auto value = env(name);
    return value && *value == "1";
}

Env fixed_env(std::map<std::string, std::string> values) {
    // The closure owns the map, so it does not depend on the caller's variables. An empty value is
    // returned as it is; treating it as unset is left to non_empty().
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::string platform_name(System system) {
    switch (system) {
        case System::Windows: return "Windows";
        case System::Mac: return "Mac";
        // No default label, so a compiler can warn when a new System value is not handled here.
        case System::Other: break;
    }
    return "Desktop";
}

std::string platform_name() { return platform_name(current_system()); }

bool packaged_build() { return MEALTIX_PACKAGED_BUILD != 0; }

// Returns an empty path when no source gives a directory, and leaves it to need_home() to refuse
// it. On Windows the profile variable comes before HOME.
fs::path home_directory(const Env& env) {
    if (current_system() == System::Windows) {
        if (auto profile = non_empty(env, "USERPROFILE")) return utf8_path(*profile);
    }
    if (auto home = non_empty(env, "HOME")) return utf8_path(*home);
#ifndef _WIN32
    // getpwuid() returns a pointer to shared static storage that a later call may overwrite, so
    // the directory is copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return fs::path(pw->pw_dir);
    }
#endif
    return {};
}

fs::path data_directory(const Env& env, System system, const fs::path& home, bool packaged) {
    // The explicit folder wins over everything else, for each system and in test mode too.
    if (auto data = non_empty(env, "MEALTIX_DATA")) return utf8_path(*data);
    // Comes after the explicit folder and before the defaults, so a test run without its own
    // folder stops here and cannot reach the user's real data.
    if (env_flag(env, "MEALTIX_TEST_MODE")) {
        throw RuleError("Tests require an explicit isolated MEALTIX_DATA directory");
    }
    switch (system) {
        case System::Windows: {
            auto local = non_empty(env, "LOCALAPPDATA");
            fs::path base = local ? utf8_path(*local) : need_home(home) / "AppData" / "Local";
            // Packaged and development builds use different names, so a development run does not
            // open the data of the installed program. Without LOCALAPPDATA, a home of C:\Users\a
            // gives a base of C:\Users\a\AppData\Local.
            return base / (packaged ? "Mealtix" : "MealtixDevelopment");
        }
        case System::Mac:
            return need_home(home) / "Library" / "Application Support" /
                   (packaged ? "MealtixMac" : "MealtixDesktopDevelopment");
        case System::Other:
            break;
    }
    // Other systems get a folder for development only; a packaged build is refused before the home
    // directory is looked at.
    if (packaged) throw RuleError("This desktop build supports macOS and Windows only");
    return need_home(home) / ".local" / "share" / "MealtixDesktopDevelopment";
}

fs::path data_directory() {
    Env env = process_env();
    return data_directory(env, current_system(), home_directory(env), packaged_build());
}

// Only builds the path and does not look whether the font exists. Every system but Windows gets
// the macOS location.
fs::path pdf_font(const Env& env, System system) {
    if (system == System::Windows) {
        auto windir = non_empty(env, "WINDIR");
        fs::path base = windir ? utf8_path(*windir) : fs::path("C:\\Windows");
        return base / "Fonts" / "arial.ttf";
    }
    return fs::path("/System/Library/Fonts/Supplemental/Arial.ttf");
}

fs::path pdf_font() { return pdf_font(process_env(), current_system()); }

// Keeps a packaged build from starting with an empty ledger where sales data should be. A ledger
// that exists must be a regular file with content; a missing folder is a first start and passes; a
// folder without a ledger passes only if it holds nothing but the known transient files.
void validate_existing_profile(const fs::path& folder, bool packaged) {
    if (!packaged) return;
    std::error_code ec;
    const fs::path ledger = folder / "tixel.sqlite";
    // symlink_status: a dangling link still counts as "there", and is refused below.
    if (fs::exists(fs::symlink_status(ledger, ec))) {
        // status() follows links, unlike the test above, so a dangling link or a directory is not
        // regular and gets refused.
        bool regular = fs::is_regular_file(fs::status(ledger, ec));
        std::uintmax_t size = regular ? fs::file_size(ledger, ec) : 0;
        // file_size() reports an error as the largest unsigned value, not as 0, so ec has to be
        // tested besides the size.
        if (!regular || ec || size == 0) {
            throw RuleError(
                "Местната база липсва или е празна. Продажбите не са заредени; запази профила "
                "за възстановяване.");
        }
        return;
    }
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::directory_iterator it(folder, ec);
    if (ec) throw FileError("Cannot list the profile folder " + folder.string() + ": " + ec.message());
    // On an error increment() sets ec and moves to the end, so the loop just stops. The check
    // after the loop keeps a listing that broke off from passing as complete.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The whole file name must match; a transient name with something added counts as user
        // data.
        bool transient = std::any_of(std::begin(transient_profile_files),
                                     std::end(transient_profile_files),
                                     [&](const char* t) { return name == t; });
        if (!transient) {
            throw RuleError(
                "В съществуващия профил липсва местната база. Нова празна база няма да бъде "
                "създадена. Използвай защитното копие.");
        }
    }
    if (ec) throw FileError("Cannot list the profile folder " + folder.string() + ": " + ec.message());
}

#ifdef _WIN32
// Nothing to set on Windows, where new files take their access rights from the folder that holds
// them.
void owner_only_new_files() {}

void create_profile_folder(const fs::path& folder) { fs::create_directories(folder); }
#else
// Removes all rights for group and others from what is created later: 0666 becomes 0600 and 0777
// becomes 0700. The mask holds for the whole process and does not change existing files.
void owner_only_new_files() { ::umask(077); }

void create_profile_folder(const fs::path& folder) {
    fs::create_directories(folder);
    std::error_code ignored;  // a folder of another owner stays as it is
    // Replaces the mode even if the folder was there before, so 0755 becomes 0700. Parent folders
    // are not touched.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}
#endif

// --- single-instance lock -------------------------------------------------------

InstanceLock::InstanceLock(InstanceLock&& other) noexcept { *this = std::move(other); }

// Gives up its own lock first and then takes over the other's, leaving that one empty, so exactly
// one object closes the handle. The self-check matters because release() would otherwise drop the
// lock being moved.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
        path_ = std::move(other.path_);
        // A moved-from path has an unspecified value; clearing it makes the emptied object well
        // defined.
        other.path_.clear();
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

#ifdef _WIN32

bool InstanceLock::held() const { return handle_ != nullptr; }

void InstanceLock::release() noexcept {
    // Clearing the handle makes a second call harmless, as when the destructor runs after an
    // explicit release.
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));  // also drops the byte-range lock
        handle_ = nullptr;
    }
}

// Takes an exclusive lock on the first byte of a file in the folder, without waiting. The file
// itself proves nothing: it stays behind after release, and only the lock on it marks a running
// instance.
InstanceLock acquire_instance_lock(const fs::path& folder) {
    const fs::path path = folder / "application.lock";
    // Sharing is allowed so that a second instance can open the file too; which one may run is
    // decided by the byte lock below.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
            throw InstanceAlreadyRunning();
        }
        throw FileError("Cannot open " + path.string() + ": system error " + std::to_string(code));
    }
    auto fail = [&](const char* what) {
        // Read before CloseHandle(), which may overwrite the error code.
        DWORD code = GetLastError();
        CloseHandle(h);
        throw FileError(std::string(what) + " " + path.string() + ": system error " +
                        std::to_string(code));
    };
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) fail("Cannot read the size of");
    if (size.QuadPart == 0) {
        // Only an empty file is written: a non-empty one may have its byte locked.
        DWORD written = 0;
        if (!WriteFile(h, "0", 1, &written, nullptr) || written != 1) fail("Cannot write");
        if (!FlushFileBuffers(h)) fail("Cannot flush");
    }
    OVERLAPPED at{};  // offset 0
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED ||
            code == ERROR_SHARING_VIOLATION || code == ERROR_IO_PENDING) {
            CloseHandle(h);
            throw InstanceAlreadyRunning();
        }
        // fail() asks GetLastError() again, so the code is put back for its message.
        SetLastError(code);
        fail("Cannot lock");
    }
    // From here the object owns the handle, and its destructor closes it if copying the path
    // throws.
    InstanceLock lock;
    lock.handle_ = h;
    lock.path_ = path;
    return lock;
}

#else

// 0 is a valid descriptor, so -1 marks "none" and the test includes 0.
bool InstanceLock::held() const { return fd_ >= 0; }

void InstanceLock::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);  // the flock belongs to this open file description and goes with it
        fd_ = -1;
    }
}

// The POSIX counterpart uses flock() on the whole file. The lock belongs to this particular
// open(), so a second call for the same folder is refused even within one process.
InstanceLock acquire_instance_lock(const fs::path& folder) {
    const fs::path path = folder / "application.lock";
    // O_CLOEXEC matters for the lock: a browser opener that inherited the descriptor would share
    // it and keep the lock held after this program ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw FileError("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // The error number comes in as an argument, taken before close() can change errno.
    auto fail = [&](const char* what, int err) {
        ::close(fd);
        throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(err));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Cannot read the size of", errno);
    if (st.st_size == 0) {
        // Only an empty file is written: a non-empty one may be held by another process.
        ssize_t n;
        do n = ::write(fd, "0", 1);
        while (n < 0 && errno == EINTR);
        // errno says nothing after a write of zero bytes, so EIO stands in for it.
        if (n != 1) fail("Cannot write", n < 0 ? errno : EIO);
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) fail("Cannot seek in", errno);
    int rc;
    // LOCK_NB makes a held lock fail at once instead of waiting for the other instance; only an
    // interrupting signal leads to a retry.
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        // These codes are taken to mean that another holder exists; any other is a real failure
        // and reported with its text.
        if (err == EWOULDBLOCK || err == EAGAIN || err == EACCES || err == EDEADLK) {
            ::close(fd);
            throw InstanceAlreadyRunning();
        }
        fail("Cannot lock", err);
    }
    InstanceLock lock;
    lock.fd_ = fd;
    lock.path_ = path;
    return lock;
}

#endif

// --- browser ---------------------------------------------------------------------

bool loopback_url(const std::string& url) {
    // The colon belongs to the prefix, so a port is required, and other spellings such as
    // "localhost" do not pass.
    static constexpr std::string_view prefix = "http://127.0.0.1:";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t i = prefix.size();
    std::size_t digits = 0;
    while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i, ++digits;
    if (digits == 0 || digits > 5) return false;
    // After the port only a path may follow: "127.0.0.1:80@elsewhere" names another host.
    if (i < url.size() && url[i] != '/') return false;
    for (; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        // Refuses spaces, control characters and everything outside ASCII; such characters must be
        // percent-encoded.
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

#ifndef _WIN32
namespace detail {

// True means that the opener was started, not that a page appeared. The URL is passed as one
// argument without a shell, so characters such as & or ; have no special meaning.
bool spawn_opener(const std::string& program, const std::string& url, Workers& workers) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The first step that fails skips the remaining ones, and the clean-up further down still runs
    // once for both objects.
    bool ready = true;
    for (int stream : {0, 1, 2}) {
        // Sends the opener's streams to /dev/null, so that its messages do not mix with this
        // program's output.
        ready = ready && posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                                          stream == 0 ? O_RDONLY : O_WRONLY,
                                                          0) == 0;
    }
    // The child starts with a clean signal state, whatever this process blocked or ignored.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The mask and the default set take effect only through the two flags; without them the child
    // would inherit this process's signal state.
    ready = ready && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    // Stays non-zero when the preparation failed, so the check after the clean-up covers that case
    // as well.
    int rc = -1;
    if (ready) {
        std::string program_arg = program;
        std::string url_arg = url;
        // argv needs writable char pointers, hence the local copies of both strings.
        char* argv[] = {program_arg.data(), url_arg.data(), nullptr};
        rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // Reap the opener when it ends, so no zombie stays behind; nobody waits for it.
    try {
        workers.start("browser-opener", [pid](const StopSignal& stop) {
            do {
                int status = 0;
                // WNOHANG with a short wait instead of a blocking call: a stop request ends the
                // loop even while the opener is still running.
                const pid_t done = ::waitpid(pid, &status, WNOHANG);
                // The pid means the child was reaped, 0 that it still runs. An error other than an
                // interruption, such as no such child, ends the loop too.
                if (done == pid || (done < 0 && errno != EINTR)) return;
            } while (!stop.wait_for(std::chrono::milliseconds(50)));
        });
    } catch (const std::system_error&) {
        // Without a thread the child is reaped at exit; the browser still opens.
    }
    return true;
}

}  // namespace detail
#endif

namespace {

// Hands a checked URL to the system's opener.
bool open_with_system(const std::string& url, Workers& workers) {
#if defined(_WIN32)
    std::wstring wide = wide_from_utf8(url);
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success by a value above 32; smaller ones are error codes.
    return result > 32;
#elif defined(__APPLE__)
    return detail::spawn_opener("open", url, workers);
#else
    return detail::spawn_opener("xdg-open", url, workers);
#endif
}

}  // namespace

// The check comes first, so an address outside the local server never reaches the opener.
bool open_browser(const std::string& url, Workers& workers) {
    return loopback_url(url) && open_with_system(url, workers);
}

// Accepts any https host, unlike open_browser(), but asks for at least one character after the
// prefix and the same printable ASCII without spaces.
bool open_sign_in_page(const std::string& url, Workers& workers) {
    static constexpr std::string_view prefix = "https://";
    if (url.compare(0, prefix.size(), prefix) != 0 || url.size() == prefix.size()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
    return open_with_system(url, workers);
}

// Returns an empty string when the system gives no name, so callers need a fallback text.
std::string host_name() {
#ifdef _WIN32
    wchar_t buffer[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
    return utf8_from_wide(buffer);
#else
    // The buffer starts zeroed and its last byte is kept out of the call, because gethostname()
    // may leave a cut-off name without a terminator.
    char buffer[256 + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return std::string(buffer);
#endif
}

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) {
    // Passes the length explicitly, so no terminator is counted and a zero byte inside the text
    // does not end it. Empty text gives n = 0 and an empty result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
}  // namespace

void show_error_box(const std::string& title, const std::string& text) {
    // Blocks until the user closes the box. The converted strings are temporaries that live until
    // the call returns.
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR);
}
#else
// Shows nothing on other systems, so the text must reach the user in some other way there.
void show_error_box(const std::string&, const std::string&) {}
#endif

}  // namespace mealtix::platform
