// Windows Credential Manager: one generic credential per (service, account), persisted
// for this user on this computer. The few documented Win32 calls are declared here.
#if defined(_WIN32)

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/credential_vault.hpp"

namespace {

using DWORD = unsigned long;  // 32 bits on Windows
struct FileTime {
    DWORD low;
    DWORD high;
};
// Windows reads and fills this structure by memory layout, so the order and types of the fields
// must stay as they are, including those this code never touches.
struct CredentialW {
    DWORD Flags;
    DWORD Type;
    wchar_t* TargetName;
    wchar_t* Comment;
    FileTime LastWritten;
    DWORD CredentialBlobSize;
    unsigned char* CredentialBlob;
    DWORD Persist;
    DWORD AttributeCount;
    void* Attributes;
    wchar_t* TargetAlias;
    wchar_t* UserName;
};

}  // namespace

extern "C" {
// These calls report failure by returning zero; the reason then has to be fetched with
// GetLastError.
__declspec(dllimport) int __stdcall CredReadW(const wchar_t* target, DWORD type, DWORD flags, CredentialW** credential);
__declspec(dllimport) int __stdcall CredWriteW(CredentialW* credential, DWORD flags);
__declspec(dllimport) void __stdcall CredFree(void* buffer);
__declspec(dllimport) DWORD __stdcall GetLastError();
__declspec(dllimport) int __stdcall MultiByteToWideChar(unsigned int code_page, DWORD flags, const char* text,
                                                        int bytes, wchar_t* wide, int wide_chars);
}

namespace mealtix::platform {

namespace {

constexpr DWORD kGeneric = 1;             // CRED_TYPE_GENERIC
constexpr DWORD kPersistLocal = 2;        // CRED_PERSIST_LOCAL_MACHINE
constexpr DWORD kNotFound = 1168;         // ERROR_NOT_FOUND
constexpr DWORD kMaxBlob = 5 * 512;       // CRED_MAX_CREDENTIAL_BLOB_SIZE
constexpr unsigned int kUtf8 = 65001;     // CP_UTF8
constexpr DWORD kStrictUtf8 = 0x8;        // MB_ERR_INVALID_CHARS

// Converts in two passes: the first asks for the number of wide characters, the second fills a
// string of that size. The two UTF-8 bytes of "é" give n = 1. Empty text returns early because the
// Windows call treats a zero length as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(kUtf8, kStrictUtf8, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // With the strict flag, malformed bytes make the call fail instead of being replaced, so a
    // damaged name is not stored under an altered one.
    if (n <= 0) throw std::runtime_error("Credential Manager: invalid UTF-8 name");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(kUtf8, kStrictUtf8, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Windows finds a generic credential by its target name, so both parts go into it: account "a" and
// service "b" give "a@b". Changing this format would leave existing entries unfound.
std::wstring target_name(const std::string& service, const std::string& account) {
    return wide(account + "@" + service);
}

class WindowsVault final : public CredentialVault {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        const std::wstring target = target_name(service, account);
        CredentialW* found = nullptr;
        if (!CredReadW(target.c_str(), kGeneric, 0, &found)) {
            // The error code is taken at once, because a later system call could overwrite it.
            const DWORD error = GetLastError();
            if (error == kNotFound) return std::nullopt;
            throw std::runtime_error("Credential Manager read failed: " + std::to_string(error));
        }
        std::string secret;
        // An entry with an empty blob yields an empty string, which differs from the nullopt of a
        // missing entry.
        if (found->CredentialBlob && found->CredentialBlobSize > 0)
            secret.assign(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
        // CredReadW allocated this block, blob included, so it is freed after the secret has been
        // copied out.
        CredFree(found);
        return secret;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        // The limit is 5 * 512 = 2560 bytes, so a secret of 2561 bytes is refused before any
        // system call.
        if (secret.size() > kMaxBlob) throw std::runtime_error("Credential Manager: secret too large");
        std::wstring target = target_name(service, account);
        std::wstring user = wide(account);
        // The structure takes non-const pointers, hence the local copies. They must outlive the
        // CredWriteW call, since the structure just points into them.
        std::string blob = secret;
        // Zero initialisation leaves the unused pointers null and the counts at 0.
        CredentialW credential{};
        credential.Type = kGeneric;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<unsigned char*>(blob.data());
        credential.Persist = kPersistLocal;
        // CredWriteW replaces a credential with the same target and type, so no lookup is needed
        // first.
        if (!CredWriteW(&credential, 0))
            throw std::runtime_error("Credential Manager write failed: " + std::to_string(GetLastError()));
    }
};

}  // namespace

std::unique_ptr<CredentialVault> system_vault() { return std::make_unique<WindowsVault>(); }

}  // namespace mealtix::platform

#endif
