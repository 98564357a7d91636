// The macOS Keychain: one generic password per (service, account) in the user's default
// keychain. The few documented Security framework calls are declared here; the build
// checks this file's syntax on other systems with MEALTIX_CHECK_MACOS_CODE.
#if defined(__APPLE__) || defined(MEALTIX_CHECK_MACOS_CODE)

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/credential_vault.hpp"

namespace {
using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
// The code handles these types through pointers alone, so they can stay incomplete.
struct OpaqueSecKeychainItemRef;
using SecKeychainItemRef = OpaqueSecKeychainItemRef*;
struct SecKeychainAttributeList;
}  // namespace

extern "C" {
// C linkage carries no parameter types, so the linker cannot notice a wrong signature here. Each
// declaration has to match the framework's own.
OSStatus SecKeychainFindGenericPassword(const void* keychain_or_array, UInt32 service_length, const char* service,
                                        UInt32 account_length, const char* account, UInt32* password_length,
                                        void** password, SecKeychainItemRef* item);
OSStatus SecKeychainAddGenericPassword(void* keychain, UInt32 service_length, const char* service,
                                       UInt32 account_length, const char* account, UInt32 password_length,
                                       const void* password, SecKeychainItemRef* item);
OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef item, const SecKeychainAttributeList* attributes,
                                                UInt32 length, const void* data);
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attributes, void* data);
void CFRelease(const void* object);
}

namespace mealtix::platform {

namespace {

constexpr OSStatus kOk = 0;
constexpr OSStatus kItemNotFound = -25300;  // errSecItemNotFound

// The Keychain calls take 32-bit lengths. Without the test, a size of 4294967296 would be cast to
// 0 and the call would see an empty value.
UInt32 length_of(const std::string& text) {
    if (text.size() > 0xFFFFFFFFu) throw std::runtime_error("Keychain: value too long");
    return static_cast<UInt32>(text.size());
}

// Holds no state of its own: every call goes to the Keychain, and a status other than success or a
// missing item becomes a runtime_error carrying the number.
class KeychainVault final : public CredentialVault {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        UInt32 length = 0;
        void* data = nullptr;
        // The null keychain argument selects the default search list. Lengths are passed
        // explicitly, so the strings need no terminator. The last argument is null because reading
        // needs no item reference.
        const OSStatus status = SecKeychainFindGenericPassword(nullptr, length_of(service), service.data(),
                                                               length_of(account), account.data(), &length, &data,
                                                               nullptr);
        // A missing entry is a normal answer and has to be told apart before the general error
        // test.
        if (status == kItemNotFound) return std::nullopt;
        if (status != kOk) throw std::runtime_error("Keychain read failed: " + std::to_string(status));
        // The returned buffer has no terminator, so the copy uses the reported length, and it must
        // be made before the buffer is freed.
        std::string secret(static_cast<const char*>(data), length);
        SecKeychainItemFreeContent(nullptr, data);
        return secret;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        SecKeychainItemRef item = nullptr;
        // Null password outputs mean the secret is not fetched; the lookup is here for the item
        // reference that an update needs.
        OSStatus status = SecKeychainFindGenericPassword(nullptr, length_of(service), service.data(),
                                                         length_of(account), account.data(), nullptr, nullptr,
                                                         &item);
        if (status == kOk) {
            // Null attributes leave the item's attributes as they are and replace just its data.
            // The result overwrites status, so the test at the end covers this call as well.
            status = SecKeychainItemModifyAttributesAndData(item, nullptr, length_of(secret), secret.data());
            // The lookup hands over a reference that this code owns, so it is released whether or
            // not the update succeeded.
            CFRelease(item);
        } else if (status == kItemNotFound) {
            // Reached when no entry exists yet. No item reference is requested, so there is
            // nothing to release afterwards.
            status = SecKeychainAddGenericPassword(nullptr, length_of(service), service.data(), length_of(account),
                                                   account.data(), length_of(secret), secret.data(), nullptr);
        }
        // One test serves three outcomes: a lookup that failed for another reason, a failed update
        // and a failed add.
        if (status != kOk) throw std::runtime_error("Keychain write failed: " + std::to_string(status));
    }
};

}  // namespace

#if defined(__APPLE__)
// Defined on Apple systems alone: in a syntax check elsewhere, system_vault already has a
// definition in another source file.
std::unique_ptr<CredentialVault> system_vault() { return std::make_unique<KeychainVault>(); }
#endif

}  // namespace mealtix::platform

#endif
