#pragma once
// File helpers. A file that must never be seen half-written is replaced atomically.
#include <filesystem>
#include <string>
#include <string_view>

namespace mealtix::files {

namespace fs = std::filesystem;

// Write to a temporary name in the same folder, fsync, rename over the target,
// fsync the folder. The file is owner-only (0600, narrowed further by the umask);
// private_file makes it exactly 0600 whatever the umask.
void atomic_replace(const fs::path& target, std::string_view content, bool private_file = false);
// The whole file; FileError when unreadable.
std::string read(const fs::path& path);
// Append and flush one piece of text (logs).
void append(const fs::path& path, std::string_view text);
// fsync of a file or of a folder.
void sync_path(const fs::path& path);
// Text without a UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

}  // namespace mealtix::files
