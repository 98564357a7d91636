#pragma once
// The operating system's credential vault: one secret per (service, account), kept by
// the system for this user. Windows Credential Manager and the macOS Keychain; other
// systems have none. The memory vault stands in for it in tests.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mealtix::platform {

class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // The stored secret; nullopt when there is no entry. A failing system call throws
    // (its code, never the secret).
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Stores the secret, replacing any earlier entry.
    virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
};

// The system's vault; nullptr on a system that has none this program uses.
std::unique_ptr<CredentialVault> system_vault();

class MemoryVault final : public CredentialVault {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({service, account});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        entries_[{service, account}] = secret;
        ++writes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    int writes_ = 0;
};

}  // namespace mealtix::platform
