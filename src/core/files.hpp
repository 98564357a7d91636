#pragma once
// File helpers. A file that must never be seen half-written is replaced atomically.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mealtix::files {

namespace fs = std::filesystem;

// Write to a temporary name in the same folder, fsync, rename over the target,
// fsync the folder. The file is owner-only (0600, narrowed further by the umask);
// private_file makes it exactly 0600 whatever the umask.
void atomic_replace(const fs::path& target, std::string_view content, bool private_file = false);
// Status files that several threads record (the backup status, the verification
// status, the running URL): each change reads the file, makes the new text and
// replaces it atomically, all under one process-wide lock, so a change is never lost
// to another thread's and no reader sees a half-written file. change gets the current
// text, or nothing when the file is missing or unreadable.
void update_status(const fs::path& target,
                   const std::function<std::string(const std::optional<std::string>& current)>& change);
void write_status(const fs::path& target, std::string_view content);
// The whole file; FileError when unreadable.
std::string read(const fs::path& path);
// Append and flush one piece of text (logs).
void append(const fs::path& path, std::string_view text);
// fsync of a file or of a folder.
void sync_path(const fs::path& path);
// Text without a UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

}  // namespace mealtix::files
