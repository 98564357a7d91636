#include "platform/platform_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::platform {
namespace {

using test_support::TempFolder;

void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) out.push_back(part.string());
    return out;
}

// --- profile folder -----------------------------------------------------------

TEST(DataDirectory, FollowsTheRulesForEverySystemAndBuild) {
    using Parts = std::vector<std::string>;
    const fs::path home = fs::path("/") / "home" / "anna";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        System system;
        bool packaged;
        Parts expected;
    };
    const Case cases[] = {
        {"explicit data wins everywhere", {{"MEALTIX_DATA", "/srv/p"}, {"MEALTIX_TEST_MODE", "1"}},
         System::Other, true, {"/srv/p"}},
        {"explicit data as given, relative", {{"MEALTIX_DATA", "rel/p"}}, System::Windows, true,
         {"rel", "p"}},
        {"windows packaged", {{"LOCALAPPDATA", "C:\\Users\\anna\\AppData\\Local"}},
         System::Windows, true, {"C:\\Users\\anna\\AppData\\Local", "Mealtix"}},
        {"windows development", {{"LOCALAPPDATA", "L"}}, System::Windows, false,
         {"L", "MealtixDevelopment"}},
        {"windows without LOCALAPPDATA", {}, System::Windows, true,
         {"/", "home", "anna", "AppData", "Local", "Mealtix"}},
        {"windows with empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}}, System::Windows, false,
         {"/", "home", "anna", "AppData", "Local", "MealtixDevelopment"}},
        {"empty data is unset", {{"MEALTIX_DATA", ""}, {"LOCALAPPDATA", "L"}}, System::Windows,
         true, {"L", "Mealtix"}},
        {"test mode other than 1", {{"MEALTIX_TEST_MODE", "true"}}, System::Mac, true,
         {"/", "home", "anna", "Library", "Application Support", "MealtixMac"}},
        {"mac development", {}, System::Mac, false,
         {"/", "home", "anna", "Library", "Application Support", "MealtixDesktopDevelopment"}},
        {"other development", {}, System::Other, false,
         {"/", "home", "anna", ".local", "share", "MealtixDesktopDevelopment"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path got = data_directory(fixed_env(c.env), c.system, home, c.packaged);
        if (c.expected.size() == 1) {
            EXPECT_EQ(got, fs::path(c.expected[0]));
        } else {
            EXPECT_EQ(components(got), c.expected);
        }
    }
}

TEST(DataDirectory, Refusals) {
    const fs::path home = "/home/anna";
    struct Case {
        std::map<std::string, std::string> env;
        System system;
        bool packaged;
        const char* message;
    };
    const char* isolated = "Tests require an explicit isolated MEALTIX_DATA directory";
    const Case cases[] = {
        {{{"MEALTIX_TEST_MODE", "1"}}, System::Windows, true, isolated},
        {{{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_DATA", ""}}, System::Other, false, isolated},
        {{}, System::Other, true, "This desktop build supports macOS and Windows only"},
    };
    for (const auto& c : cases) {
        try {
            data_directory(fixed_env(c.env), c.system, home, c.packaged);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const RuleError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A rule that needs the home folder never turns an unknown one into a relative path.
    EXPECT_THROW(data_directory(fixed_env({}), System::Mac, fs::path(), true), FileError);
    EXPECT_THROW(data_directory(fixed_env({{"LOCALAPPDATA", ""}}), System::Windows, fs::path(), true),
                 FileError);
}

TEST(Platform, NamesAndFont) {
    EXPECT_EQ(platform_name(System::Windows), "Windows");
    EXPECT_EQ(platform_name(System::Mac), "Mac");
    EXPECT_EQ(platform_name(System::Other), "Desktop");

    EXPECT_EQ(components(pdf_font(fixed_env({{"WINDIR", "D:\\Win"}}), System::Windows)),
              (std::vector<std::string>{"D:\\Win", "Fonts", "arial.ttf"}));
    EXPECT_EQ(components(pdf_font(fixed_env({}), System::Windows)),
              (std::vector<std::string>{"C:\\Windows", "Fonts", "arial.ttf"}));
    for (System s : {System::Mac, System::Other}) {
        EXPECT_EQ(pdf_font(fixed_env({{"WINDIR", "D:\\Win"}}), s),
                  fs::path("/System/Library/Fonts/Supplemental/Arial.ttf"));
    }
    EXPECT_FALSE(host_name().empty());
}

// --- profile validation --------------------------------------------------------

TEST(ValidateExistingProfile, PackagedBuildTable) {
    const std::string empty_ledger =
        "Местната база липсва или е празна. Продажбите не са заредени; запази профила за "
        "възстановяване.";
    const std::string missing_ledger =
        "В съществуващия профил липсва местната база. Нова празна база няма да бъде създадена. "
        "Използвай защитното копие.";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"no folder", [](const fs::path& p) { fs::remove(p); }, ""},
        {"empty folder", [](const fs::path&) {}, ""},
        {"only transient files",
         [](const fs::path& p) {
             for (const char* name : transient_profile_files) write(p / name, "x");
         },
         ""},
        {"transient files and a connection file",
         [](const fs::path& p) {
             write(p / "application.lock", "0");
             write(p / "startup-error.log", "x\n");
             write(p / "google-connection.json", "{}");
         },
         missing_ledger},
        {"a backups folder alone", [](const fs::path& p) { fs::create_directory(p / "backups"); },
         missing_ledger},
        {"empty ledger", [](const fs::path& p) { write(p / "tixel.sqlite", ""); }, empty_ledger},
        {"ledger is a folder", [](const fs::path& p) { fs::create_directory(p / "tixel.sqlite"); },
         empty_ledger},
        {"ledger is a dangling link",
         [](const fs::path& p) { fs::create_symlink(p / "gone", p / "tixel.sqlite"); },
         empty_ledger},
        {"non-empty ledger among other files",
         [](const fs::path& p) {
             write(p / "tixel.sqlite", "SQLite format 3");
             write(p / "google-connection.json", "{}");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const fs::path profile = dir.path / "profile";
        fs::create_directory(profile);
        c.setup(profile);
        if (c.message.empty()) {
            EXPECT_NO_THROW(validate_existing_profile(profile, true));
        } else {
            try {
                validate_existing_profile(profile, true);
                ADD_FAILURE() << "accepted";
            } catch (const RuleError& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
        // A development build opens whatever is there.
        EXPECT_NO_THROW(validate_existing_profile(profile, false));
    }
}

// --- owner-only profile ------------------------------------------------------------

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(OwnerOnly, ProfileFolderLockAndNewFiles) {
    TempFolder dir;
    const mode_t before = ::umask(022);
    owner_only_new_files();
    const mode_t set = ::umask(before);
    EXPECT_EQ(set, 077u);

    ::umask(0);  // the folder and the lock do not rely on the umask
    const fs::path fresh = dir.path / "new" / "profile";
    create_profile_folder(fresh);
    EXPECT_EQ(mode_of(fresh), 0700u);
    { InstanceLock lock = acquire_instance_lock(fresh); }
    ::umask(before);
    EXPECT_EQ(mode_of(fresh / "application.lock"), 0600u);

    // A profile left open to everybody by an older version is closed; its files stay.
    const fs::path old = dir.path / "old";
    fs::create_directories(old);
    write(old / "tixel.sqlite", "x");
    ::chmod(old.c_str(), 0755);
    create_profile_folder(old);
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(read(old / "tixel.sqlite"), "x");
}

// --- single-instance lock --------------------------------------------------------

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    TempFolder dir;
    const fs::path file = dir.path / "application.lock";

    InstanceLock first = acquire_instance_lock(dir.path);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.path(), file);
    EXPECT_EQ(read(file), "0");

    // flock belongs to the open file description, so a second open conflicts even here.
    EXPECT_THROW(acquire_instance_lock(dir.path), InstanceAlreadyRunning);
    EXPECT_EQ(read(file), "0");

    // Moving keeps the lock; the moved-from object holds nothing.
    InstanceLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_THROW(acquire_instance_lock(dir.path), InstanceAlreadyRunning);

    moved.release();
    {
        InstanceLock again = acquire_instance_lock(dir.path);
        EXPECT_TRUE(again.held());
    }  // destruction releases
    EXPECT_NO_THROW(acquire_instance_lock(dir.path));
    EXPECT_EQ(read(file), "0");
}

TEST(InstanceLock, NeverRewritesAnExistingFileAndReportsOtherFailures) {
    TempFolder dir;
    write(dir.path / "application.lock", "00");
    { InstanceLock lock = acquire_instance_lock(dir.path); }
    EXPECT_EQ(read(dir.path / "application.lock"), "00");

    EXPECT_THROW(acquire_instance_lock(dir.path / "missing"), FileError);
}

TEST(InstanceLock, AnotherProcessIsRefused) {
    TempFolder dir;
    InstanceLock lock = acquire_instance_lock(dir.path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 3;
        try {
            acquire_instance_lock(dir.path);
            code = 1;
        } catch (const InstanceAlreadyRunning&) {
            code = 0;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- browser ------------------------------------------------------------------------

TEST(OpenBrowser, OnlyOurLoopbackUrl) {
    for (const char* url : {"http://127.0.0.1:17862", "http://127.0.0.1:0/", "http://127.0.0.1:5/x?a=b"}) {
        EXPECT_TRUE(loopback_url(url)) << url;
    }
    for (const char* url :
         {"", "http://127.0.0.1", "http://127.0.0.1:", "https://127.0.0.1:17862",
          "http://localhost:17862", "http://127.0.0.1.example.org:80/", "http://127.0.0.1:80@example.org/",
          "http://127.0.0.1:80\\@example.org", "http://127.0.0.1:123456", "HTTP://127.0.0.1:1",
          "http://127.0.0.1:1/a b", "http://127.0.0.1:1/\n", "file:///etc/passwd"}) {
        EXPECT_FALSE(loopback_url(url)) << url;
        Workers workers;
        EXPECT_FALSE(open_browser(url, workers)) << url;
    }
}

// No process of ours is a zombie child.
bool zombie_children() {
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == parent && state == "Z") return true;
    }
    return false;
}

TEST(OpenBrowser, OpenerGetsTheUrlAsOneArgumentAndIsReaped) {
    TempFolder dir;
    const fs::path out = dir.path / "args";
    const fs::path opener = dir.path / "fake-opener";
    write(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                      out.string() + ".tmp' '" + out.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);

    const std::string url = "http://127.0.0.1:4242/a;b$(x)";
    Workers workers;
    ASSERT_TRUE(detail::spawn_opener(opener.string(), url, workers));
    for (int i = 0; i < 200 && !fs::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read(out), "1|" + url + "|");
    bool zombie = true;
    for (int i = 0; i < 200 && (zombie = zombie_children()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(zombie);
    for (int i = 0; i < 200 && workers.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(workers.running(), 0u);  // the reaper ended with its child

    EXPECT_FALSE(detail::spawn_opener((dir.path / "no-such-opener").string(), url, workers));
}

}  // namespace
}  // namespace mealtix::platform
