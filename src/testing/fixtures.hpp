#pragma once
// Fixtures shared by the unit and HTTP tests.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include <cstdio>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"

namespace mealtix::test_support {

// A new folder of its own under the system's temporary folder, removed with all it holds.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mealtix-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Sets an environment variable for the life of the object; the previous value comes back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs with the process's local zone set to a POSIX rule (for example "UTC0" or
// "EST5EDT,M3.2.0,M11.1.0"), so "local" is fixed; the previous zone comes back after.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> old_;
};

// The message of the RuleError that fn throws; empty when it throws none.
inline std::string refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const RuleError& e) {
        return e.what();
    }
    return "";
}

// Every schema object and every row of a database, with the type of each value, in
// table order: two ledgers are the same when these texts are.
inline std::string database_contents(sql::Database& db) {
    std::string out;
    std::vector<std::string> tables;
    auto q = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    while (q.step()) {
        out += q.text(0) + "|" + q.text(1) + "|" + q.text(2) + "|" + q.text(3) + "\n";
        if (q.text(0) == "table") tables.push_back(q.text(1));
    }
    for (const auto& t : tables) {
        auto rows = db.prepare("SELECT * FROM " + sql::quoted_identifier(t));
        while (rows.step()) {
            out += t + ":";
            for (int i = 0; i < rows.columns(); ++i) {
                char real[40];
                std::snprintf(real, sizeof real, "%a", rows.real(i));
                out += std::to_string(rows.type(i)) + "=" +
                       (rows.type(i) == SQLITE_FLOAT ? std::string(real) : crypto::hex(rows.blob(i))) + ",";
            }
            out += "\n";
        }
    }
    return out;
}

}  // namespace mealtix::test_support
