#pragma once
// Error kinds of the till. A RuleError carries one complete Bulgarian sentence
// meant for the user; the HTTP layer answers it as 400 {"error": message}.
#include <exception>
#include <stdexcept>
#include <string>

namespace mealtix {

// A rule of the till refused the request; what() is the user's message.
class RuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "RuleError"; }
};

// A request field is missing or has the wrong type, or the body cannot be read.
class InputError : public RuleError {
public:
    using RuleError::RuleError;
    const char* kind() const noexcept override { return "InputError"; }
};

// The gateway could not be reached or its answer is unconfirmed.
class GoogleConnectionError : public RuleError {
public:
    GoogleConnectionError(const std::string& message, bool retryable)
        : RuleError(message), retryable(retryable) {}
    const char* kind() const noexcept override { return "GoogleConnectionError"; }
    bool retryable;
};

// The gateway answered and refused.
class GoogleBusinessError : public RuleError {
public:
    using RuleError::RuleError;
    const char* kind() const noexcept override { return "GoogleBusinessError"; }
};

class ApiTransportError : public RuleError {
public:
    ApiTransportError(const std::string& message, bool retryable, bool auth_required)
        : RuleError(message), retryable(retryable), auth_required(auth_required) {}
    const char* kind() const noexcept override { return "ApiTransportError"; }
    bool retryable;
    bool auth_required;
};

class LoginError : public RuleError {
public:
    using RuleError::RuleError;
    const char* kind() const noexcept override { return "LoginError"; }
};

// Another process already serves this profile.
class InstanceAlreadyRunning : public std::runtime_error {
public:
    InstanceAlreadyRunning() : std::runtime_error("Application already running") {}
};

// A SQLite call failed; what() is SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
    int code;
};

// A file-system operation failed; what() names the operation and the system's reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name of an error's kind, as written to the start-up log.
inline std::string error_kind(const std::exception& e) {
    if (auto* rule = dynamic_cast<const RuleError*>(&e)) return rule->kind();
    if (dynamic_cast<const InstanceAlreadyRunning*>(&e)) return "InstanceAlreadyRunning";
    if (dynamic_cast<const DatabaseError*>(&e)) return "DatabaseError";
    if (dynamic_cast<const FileError*>(&e)) return "FileError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "Error";
}

}  // namespace mealtix
