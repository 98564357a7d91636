#pragma once
// Hashes, keys, random identifiers and Base64 (OpenSSL 3 underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace mealtix::crypto {

// Raw 32-byte digest and its lower-case hex text.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// SHA-256 of a whole file, read in pieces; FileError when unreadable.
std::string sha256_file_hex(const std::string& path);

// PBKDF2-HMAC-SHA256, raw bytes of the given length.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length);
// Ed25519 over raw 32-byte key and 64-byte signature; false for any malformed input.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// RSASSA-PKCS1-v1_5 with SHA-256 (JWS "RS256") over a public key given by its big-endian
// modulus and exponent; false for any malformed input or a key under 2048 bits.
bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature);

// Bytes from the system's secure random source.
std::string random_bytes(std::size_t n);

std::string hex(std::string_view bytes);

std::string base64(std::string_view bytes);
// Strict: only the standard alphabet, correct padding, no white space;
// InputError("Невалиден Base64 текст.") otherwise.
std::string base64_decode(std::string_view text);
// URL-safe alphabet without padding, and its strict reading.
std::string base64url(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// Canonical lower-case UUID texts, 36 characters.
std::string uuid4();
std::string uuid5(std::string_view namespace_uuid, std::string_view name);

// Equal-time comparison for secrets.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace mealtix::crypto
