#pragma once
// Signed program updates on Windows. For now: the program's own version and the check
// of the profile backup that the update helper makes before it installs anything.
#include <array>
#include <filesystem>
#include <string>

namespace mealtix::windows_updates {

namespace fs = std::filesystem;

// Compared element by element with a manifest's version.
inline constexpr std::array<int, 4> VERSION{0, 16, 70, 872};

// "0.16.70.872".
std::string dotted(const std::array<int, 4>& version = VERSION);

// Checks an update backup: folder/PROFILE-HASHES.json maps paths relative to the
// profile to lower-case hex SHA-256; every listed file under folder/profile/ must lie
// strictly inside it once links are resolved and have that digest, else
// RuleError("Защитното копие не съвпада."). Then folder/profile/tixel.sqlite must pass
// SQLite's full integrity check, read-only, else
// RuleError("Невалидна база в защитното копие.").
//
// Nothing is written into the backup. A WAL-mode ledger makes SQLite create -wal and
// -shm files beside the database even on a read-only connection, so a ledger copied
// without a write-ahead log is opened as immutable, and one copied with a non-empty
// log is checked on a private temporary copy of the two files.
void verify_backup(const fs::path& folder);

}  // namespace mealtix::windows_updates
