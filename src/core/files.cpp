/*
 * Reads, appends to and replaces whole files, with a POSIX half built on descriptors and a Windows
 * half built on streams; both report failure as FileError. A replacement goes through a temporary
 * sibling and a rename, so the target's name leads to either the old text or the new. The status
 * functions put one process-wide mutex around that replacement, and update_status holds it from
 * the read before it as well. without_bom stands apart and only trims a view.
 */
#include "core/files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "core/errors.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#endif

namespace mealtix::files {

namespace {

// The error number is a parameter so that a caller can save errno before close or unlink
// overwrites it. Zero gives the text "I/O error".
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw FileError(what + " " + path.string() + ": " + (error ? std::strerror(error) : "I/O error"));
}

std::string temporary_name(const fs::path& target) {
    std::random_device device;
    // Two 32-bit draws fill the high and the low half.
    std::uint64_t random = (std::uint64_t(device()) << 32) ^ device();
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
#ifndef _WIN32
    long pid = static_cast<long>(::getpid());
#else
    long pid = 0;
#endif
    // For settings.json, process 42 and a random value of 255 this gives
    // .settings.json.42.00000000000000ff.tmp.
    return "." + target.filename().string() + "." + std::to_string(pid) + "." + suffix + ".tmp";
}

#ifndef _WIN32
// Writes every byte, continuing after short writes and interruptions; 0 or errno.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a short write the view keeps the rest: 10 bytes with 4 accepted leave the last 6
        // for the next turn.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}
#endif

}  // namespace

#ifndef _WIN32

// The content is synced before the rename, so that after a crash the target's name cannot lead to
// data that never reached the disk. Up to the rename a failure removes the temporary file and
// leaves the target as it was. A failed folder sync still throws, although the new content is then
// already in place.
void atomic_replace(const fs::path& target, std::string_view content, bool private_file) {
    fs::path folder = target.parent_path();
    // A bare name such as status.json has an empty parent path, which sync_path could not open.
    if (folder.empty()) folder = ".";
    fs::path temporary = folder / temporary_name(target);

    // O_EXCL turns an existing file of this name into an error instead of writing into it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create temporary file for", target, errno);

    auto abandon = [&](const char* what, int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        fail(what, target, error);
    };
    // The umask can only narrow the mode; make owner-only exact whatever it is.
    if (private_file && ::fchmod(fd, 0600) != 0) abandon("cannot restrict permissions of", errno);
    if (int error = write_all(fd, content)) abandon("cannot write", error);
    if (::fsync(fd) != 0) abandon("cannot sync", errno);
    int closed = ::close(fd);
    // Tells abandon that the descriptor is gone. Closing the number again could hit a file that
    // another thread has opened since.
    fd = -1;
    if (closed != 0) abandon("cannot close", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) abandon("cannot rename over", errno);
    // The rename itself is durable only once the folder is synced.
    sync_path(folder);
}

std::string read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int error = errno;
            ::close(fd);
            fail("cannot read", path, error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// O_APPEND puts each write at the current end of the file, even when another writer has extended
// it since the open. The mode applies only when the file is created; an existing one keeps its
// own.
void append(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open", path, errno);
    int error = write_all(fd, text);
    // The first error wins: a failed close is reported only when the writes succeeded.
    if (::close(fd) != 0 && !error) error = errno;
    if (error) fail("cannot append to", path, error);
}

void sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // EINVAL: the file system cannot sync this kind of file (some cannot sync folders).
    if (error && error != EINVAL) fail("cannot sync", path, error);
}

#else  // Windows: streams and std::filesystem; the rename replaces an existing target.

void atomic_replace(const fs::path& target, std::string_view content, bool) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    fs::path temporary = folder / temporary_name(target);
    {
        // The inner block closes the stream before the rename, since Windows normally refuses to
        // rename an open file.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot create temporary file for", target, errno);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failure on buffered bytes must show here; the stream's destructor would swallow it.
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            fail("cannot write", target, errno);
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw FileError("cannot rename over " + target.string() + ": " + ec.message());
    }
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open", path, errno);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail("cannot read", path, errno);
    return content;
}

void append(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) fail("cannot open", path, errno);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) fail("cannot append to", path, errno);
}

void sync_path(const fs::path&) {}

#endif

// The result points into the caller's buffer and is valid only as long as that is.
std::string_view without_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

namespace {
std::mutex& status_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

// change runs with the lock held, so it must not call update_status or write_status: the mutex is
// not recursive. If it throws, the target stays as it was and the lock is released.
void update_status(const fs::path& target,
                   const std::function<std::string(const std::optional<std::string>& current)>& change) {
    const std::lock_guard hold(status_lock());
    std::optional<std::string> current;
    try {
        current = read(target);
    } catch (const FileError&) {
        // Missing or unreadable: the change starts from nothing.
    }
    atomic_replace(target, change(current));
}

// Takes the lock although it reads nothing. Otherwise it could land between the read and the
// replacement of an update_status on another thread and be overwritten by text made from the older
// content.
void write_status(const fs::path& target, std::string_view content) {
    const std::lock_guard hold(status_lock());
    atomic_replace(target, content);
}

}  // namespace mealtix::files
