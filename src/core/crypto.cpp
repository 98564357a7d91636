/*
 * Wraps OpenSSL and a hand-written Base64 and UUID codec behind plain functions on byte strings.
 * Nothing is kept between calls except what OpenSSL leaves on the thread's error queue. Text forms
 * build on raw forms: hex() prints the digests, and both UUID kinds get 16 bytes, pass set_version
 * and end in uuid_text. Both Base64 variants share encode and decode_symbols, differing in
 * alphabet and padding. The two signature checks answer false for malformed input, while the other
 * functions report refused input or a failed OpenSSL call by throwing.
 */
#include "core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"

namespace mealtix::crypto {

namespace {

// These deleters let the early throws and returns below release OpenSSL objects and files without
// clean-up code. unique_ptr skips the deleter for null, so a failed fopen never reaches fclose.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One-shot hash whose result length comes from the algorithm: 32 bytes for SHA-256, 20 for SHA-1.
// The result is raw and may hold zero bytes, so it is built from pointer and length.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Both alphabets must agree with symbol(), which maps characters back by arithmetic; they differ
// in the last two entries, values 62 and 63.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four symbols of six bits each. The reserve rounds up to whole groups, so
// 5 bytes reserve (5 + 2) / 3 * 4 = 8 characters; without padding the text may be shorter.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char stop bytes from 0x80 up from sign-extending into their
        // neighbours. Example: "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and gives
        // "Zm9v".
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte has 8 bits and needs two symbols, the second filled with four zero bits:
    // "f" gives 25 and 32, "Zg". Two leftover bytes need three symbols with two zero bits.
    // decode_symbols relies on those zeros.
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// InputError is a RuleError, whose text is shown to the user, so every Base64 refusal gives the
// same full sentence without saying which rule failed.
[[noreturn]] void bad_base64() { throw InputError("Невалиден Base64 текст."); }

// Value 0 to 63 of a symbol, or -1 for anything outside the chosen alphabet, which includes '=',
// white space and the other variant's two special characters.
int symbol(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Decodes symbols without padding; the bits a short tail leaves unused must be zero,
// so each byte string has exactly one accepted text.
std::string decode_symbols(std::string_view text, bool url) {
    // A lone last symbol carries six bits, too few for a byte, so no encoder output has this
    // length.
    if (text.size() % 4 == 1) bad_base64();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = symbol(c, url);
        if (v < 0) bad_base64();
        // acc collects symbols from the right and bits counts those not yet written out. At most
        // six bits are pending before a symbol arrives, so the 24-bit mask drops only bits already
        // emitted.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Here bits is 0, 2 or 4. Example: "QUJ" ends in J = 9 = 001001 with two bits unused; they are
    // 01, so it is refused, while "QUI" ends in 001000 and passes.
    if ((acc & ((1u << bits) - 1)) != 0) bad_base64();
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly 16 bytes from b, so the caller must supply at least that many; a dash goes before
// bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits.
std::string uuid_text(const unsigned char* b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// Overwrites the high half of byte 6 and the top two bits of byte 8, leaving the other 122 bits
// alone. In the text these show as the digit at index 14 and one of 8, 9, a or b at index 19.
void set_version(unsigned char* b, unsigned version) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | version << 4);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string sha256_file_hex(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw FileError("open " + path + ": " + std::strerror(errno));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 init failed");
    // One mebibyte is kept on the heap, so memory use does not grow with the file.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1)
            throw std::runtime_error("SHA-256 update failed");
        // A short read means end of file or an error, and only ferror tells them apart; without
        // that check a partly read file would yield a believable hash. A file of an exact multiple
        // of the buffer size takes one more round with n == 0.
        if (n < buf.size()) {
            if (std::ferror(file.get()))
                throw FileError("read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length) {
    if (iterations < 1) throw std::invalid_argument("PBKDF2 needs at least one iteration");
    // OpenSSL takes these lengths as int, so larger sizes must be refused before the casts below
    // could change them.
    if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX)
        throw std::invalid_argument("PBKDF2 input too long");
    std::string out(length, '\0');
    if (length == 0) return out;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        ERR_clear_error();
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
    // The raw key and signature have fixed sizes, so wrong lengths are settled before OpenSSL is
    // called.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
    MdCtx ctx(key ? EVP_MD_CTX_new() : nullptr);
    // Each step runs only if the one before succeeded, and a null key leaves ctx null. The digest
    // argument is null because Ed25519 fixes its own hash. Comparing with 1 matters: OpenSSL may
    // also return negative values, which would count as true.
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                     bytes_of(message), message.size()) == 1;
    // A refused signature leaves reasons on the thread's error queue; they are not ours to keep.
    ERR_clear_error();
    return ok;
}

bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature) {
    // Leading zero bytes do not count towards the key's size.
    const auto first = modulus.find_first_not_of('\0');
    // Example: a 257-byte modulus with one leading zero counts as 256 * 8 = 2048 and is accepted.
    // An empty or all-zero modulus gives npos and is refused.
    if (first == std::string_view::npos || (modulus.size() - first) * 8 < 2048 || exponent.empty() ||
        exponent.size() > 8)
        return false;
    struct BnFree {
        void operator()(BIGNUM* b) const { BN_free(b); }
    };
    struct BldFree {
        void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    };
    struct ParamFree {
        void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    };
    struct PctxFree {
        void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(bytes_of(modulus), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> build(OSSL_PARAM_BLD_new());
    // The builder refers to n and e without copying them until OSSL_PARAM_BLD_to_param runs, so
    // both must stay alive past that call.
    bool ok = n && e && build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr);
    std::unique_ptr<EVP_PKEY_CTX, PctxFree> from(params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr);
    EVP_PKEY* raw = nullptr;
    ok = from && EVP_PKEY_fromdata_init(from.get()) == 1 &&
         EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
    // Takes ownership of what fromdata produced; raw stays null if an earlier step failed.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    MdCtx ctx(ok ? EVP_MD_CTX_new() : nullptr);
    // Filled in by EVP_DigestVerifyInit and owned by ctx, so it must not be freed here. Padding
    // can be set only after that call and must be set before verifying.
    EVP_PKEY_CTX* pctx = nullptr;
    ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        // RAND_bytes takes an int length, so large requests go in pieces of at most 1 MiB. A
        // failure throws, so a partly filled string is never returned.
        const std::size_t piece = std::min<std::size_t>(n - done, 1 << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                       static_cast<int>(piece)) != 1) {
            ERR_clear_error();
            throw std::runtime_error("secure random source failed");
        }
        done += piece;
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index before
    // the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64(std::string_view bytes) { return encode(bytes, kBase64, true); }

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) bad_base64();
    std::size_t pad = 0;
    // Strips at most two '='. "QQ==" leaves "QQ", while "====" leaves "==", which decode_symbols
    // refuses.
    if (!text.empty() && text.back() == '=')
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // Any '=' left inside is refused as a non-alphabet symbol.
    return decode_symbols(text.substr(0, text.size() - pad), false);
}

std::string base64url(std::string_view bytes) { return encode(bytes, kBase64Url, false); }

std::string base64url_decode(std::string_view text) { return decode_symbols(text, true); }

std::string uuid4() {
    std::string b = random_bytes(16);
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    set_version(p, 4);
    return uuid_text(p);
}

std::string uuid5(std::string_view namespace_uuid, std::string_view name) {
    if (namespace_uuid.size() != 36) throw std::invalid_argument("malformed namespace UUID");
    std::string ns;
    ns.reserve(16);
    // The groups have even lengths, so reading digits in pairs lands exactly on each dash
    // position, and i + 1 never passes index 35. A full pass yields 16 bytes, with upper and lower
    // case digits giving the same ones.
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (namespace_uuid[i] != '-') throw std::invalid_argument("malformed namespace UUID");
            ++i;
            continue;
        }
        const int hi = hex_digit(namespace_uuid[i]), lo = hex_digit(namespace_uuid[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("malformed namespace UUID");
        ns += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    // The namespace goes in as its 16 raw bytes, not as text, followed by the name. SHA-1 returns
    // 20 bytes, of which uuid_text uses the first 16.
    std::string h = digest(EVP_sha1(), ns + std::string(name));
    auto* p = reinterpret_cast<unsigned char*>(h.data());
    set_version(p, 5);
    return uuid_text(p);
}

bool equal_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same count from both buffers, so the sizes must match first. Unlike
    // memcmp, it does not stop at the first difference, so its time does not tell how many leading
    // bytes agree.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mealtix::crypto
