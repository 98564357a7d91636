/*
 * Checks the crypto functions against fixed expected values, round trips and lists of inputs that
 * must be refused. Binary values are written as hex and turned into bytes by unhex, so failures in
 * the library's own hex() cannot hide in the expected side. Random output has no fixed answer, so
 * it is tested for size, form and lack of repeats. The tests share no state; the file test creates
 * and removes its own temporary file.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/errors.hpp"

namespace c = mealtix::crypto;

namespace {

// Reads two digits at a time; an odd last digit is dropped, so the constants must have even
// length.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace

TEST(Crypto, Sha256KnownVectors) {
    EXPECT_EQ(c::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(c::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Compares the raw form with decoded bytes, so an error in hex() cannot cancel out one in
    // sha256().
    EXPECT_EQ(c::sha256("abc"),
              unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // literal. The values cover leading zeros and bytes above 0x7f.
    EXPECT_EQ(c::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Crypto, Sha256FileMatchesInMemoryAcrossPieces) {
    // The random part of the name keeps test runs at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("crypto_test_" + c::hex(c::random_bytes(8)) + ".bin");
    // Longer than one read piece, and not a multiple of it.
    std::string data;
    // Stops at 1,060,921 bytes or just above, so sha256_file_hex needs one full read and one short
    // one. The running numbers make the content differ along the file, so lost or swapped pieces
    // would change the hash.
    for (int i = 0; data.size() < (1u << 20) + 12345; ++i) data += std::to_string(i) + ",";
    {
        // The inner scope closes the stream, which flushes it, before the file is hashed.
        std::ofstream out(path, std::ios::binary);
        out << data;
    }
    EXPECT_EQ(c::sha256_file_hex(path.string()), c::sha256_hex(data));
    std::filesystem::remove(path);
    // With the file gone, fopen fails, which covers the path that throws FileError.
    EXPECT_THROW(c::sha256_file_hex(path.string()), mealtix::FileError);
}

TEST(Crypto, Pbkdf2KnownVectors) {
    EXPECT_EQ(c::hex(c::pbkdf2_sha256("password", "salt", 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(c::hex(c::pbkdf2_sha256("password", "salt", 4096, 32)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // 64 bytes is twice the SHA-256 output, so this case also covers joining a second derived
    // block.
    EXPECT_EQ(c::hex(c::pbkdf2_sha256("passwd", "salt", 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // Zero iterations is refused by the function's own check before OpenSSL is called.
    EXPECT_THROW(c::pbkdf2_sha256("password", "salt", 0, 32), std::invalid_argument);
}

TEST(Crypto, Ed25519Verify) {
    struct Vector {
        const char* key;
        const char* message;
        const char* signature;
    };
    // The first message is empty and the second is the single byte 0x72, so the shortest messages
    // are covered.
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        const std::string key = unhex(v.key), msg = unhex(v.message), sig = unhex(v.signature);
        EXPECT_TRUE(c::ed25519_verify(key, msg, sig));

        // Changes one thing at a time, a signature bit, the message or a key bit, so each False
        // shows that this part alone is bound into the check.
        std::string flipped = sig;
        flipped[10] ^= 0x01;
        EXPECT_FALSE(c::ed25519_verify(key, msg, flipped));
        EXPECT_FALSE(c::ed25519_verify(key, msg + "x", sig));
        std::string other_key = key;
        other_key[0] ^= 0x40;
        EXPECT_FALSE(c::ed25519_verify(other_key, msg, sig));

        // Lengths one below and one above 32 and 64 must be refused, as must empty input, even
        // though the extra or missing byte sits at the end of a valid value.
        EXPECT_FALSE(c::ed25519_verify(key.substr(0, 31), msg, sig));
        EXPECT_FALSE(c::ed25519_verify(key + "\x01", msg, sig));
        EXPECT_FALSE(c::ed25519_verify(key, msg, sig.substr(0, 63)));
        EXPECT_FALSE(c::ed25519_verify(key, msg, sig + std::string(1, '\0')));
        EXPECT_FALSE(c::ed25519_verify("", msg, ""));
    }
    // The two vectors do not cross-verify.
    EXPECT_FALSE(c::ed25519_verify(unhex(vectors[0].key), "", unhex(vectors[1].signature)));
}

// The table covers each tail length. The bytes fb ff bf split into 62, 63, 62, 63, the only values
// on which the two alphabets differ.
TEST(Crypto, Base64RoundTripsAndTable) {
    struct Case {
        std::string bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\x00\x00", 2), "AAA=", "AAA"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c::base64(k.bytes), k.standard);
        EXPECT_EQ(c::base64_decode(k.standard), k.bytes) << k.standard;
        EXPECT_EQ(c::base64url(k.bytes), k.url);
        EXPECT_EQ(c::base64url_decode(k.url), k.bytes) << k.url;
    }
    // Holds every byte value once, so sign extension of bytes from 0x80 up would show.
    const std::string all_bytes = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    // Modulo 3 these lengths leave 1, 2, 0 and 1, so each tail form meets high byte values too.
    for (std::size_t n : {253u, 254u, 255u, 256u}) {
        const auto piece = all_bytes.substr(0, n);
        EXPECT_EQ(c::base64_decode(c::base64(piece)), piece);
        EXPECT_EQ(c::base64url_decode(c::base64url(piece)), piece);
    }
}

TEST(Crypto, Base64StrictRefusals) {
    // Groups of faults: wrong length ("QQ", "QUI=x"), unused bits set ("QR==", where R = 17 ends
    // in 0001), foreign characters ("Q Q==", "QQ-_") and '=' out of place ("=QQ=", "QQ==QQ==").
    const char* standard[] = {"QQ",   "QQ=",  "QR==",     "QUI=x", "QUJ=", "Q Q==", "QQ==\n",
                              "====", "Q===", "QQ==QQ==", "QQ-_",  "Zm9v\r\n", "=QQ=", "QQ=A"};
    for (const char* text : standard) {
        try {
            c::base64_decode(text);
            // Reached only when decoding did not throw; the catch then also pins the exact
            // message, which EXPECT_THROW would not compare.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const mealtix::InputError& e) {
            EXPECT_STREQ(e.what(), "Невалиден Base64 текст.");
        }
    }
    // "QUJ=" carries a non-zero unused bit ("QUI=" is the canonical "AB").
    EXPECT_EQ(c::base64_decode("QUI="), "AB");

    // Without padding, lengths 1 and 5 leave a lone symbol and are refused, "QR" and "QUJ" have
    // unused bits set, and '=', '+' and '/' are outside this alphabet.
    const char* url[] = {"Q", "QQ==", "QR", "QUJ", "Q+/A", "QQ A", "QUJDR", "Zg="};
    for (const char* text : url) EXPECT_THROW(c::base64url_decode(text), mealtix::InputError) << text;
    EXPECT_EQ(c::base64url_decode("QUI"), "AB");
}

TEST(Crypto, Uuids) {
    EXPECT_EQ(c::uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    // Upper-case namespace digits name the same namespace; UTF-8 names are hashed as bytes.
    EXPECT_EQ(c::uuid5("6BA7B811-9DAD-11D1-80B4-00C04FD430C8", "https://example.org/ü"),
              "4e935be2-141c-5c1c-ab16-33f53ec57da4");
    // Apart from the empty, 35-character and dashless texts, these have the right length of 36, so
    // they reach the digit and dash checks inside the loop.
    for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109dad11d180b400c04fd430c8",
                            "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810-9dad-11d1-80b400-c04fd430c8",
                            "{ba7b810-9dad-11d1-80b4-00c04fd430c}"})
        EXPECT_THROW(c::uuid5(bad, "x"), std::invalid_argument) << bad;

    // 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
    const auto canonical_v4 = [](const std::string& id) {
        // The size check comes first because the indexing below needs 36 characters.
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char ch = id[i];
            if (dash ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
                return false;
        }
        // Index 14 is the high digit of byte 6, and index 19 that of byte 8, whose top bits 10
        // allow only 8, 9, a and b.
        return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = c::uuid4();
        EXPECT_TRUE(canonical_v4(id)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean no identifier repeated; with 122 random bits a
    // chance repeat is negligible.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, RandomAndSecretComparison) {
    EXPECT_EQ(c::random_bytes(0), "");
    EXPECT_EQ(c::random_bytes(33).size(), 33u);
    // Equal results by chance would have odds of 1 in 2^256, so a match means the source is not
    // random.
    EXPECT_NE(c::random_bytes(32), c::random_bytes(32));

    EXPECT_TRUE(c::equal_secret("", ""));
    EXPECT_TRUE(c::equal_secret("token-1", "token-1"));
    EXPECT_FALSE(c::equal_secret("token-1", "token-2"));
    EXPECT_FALSE(c::equal_secret("token", "token-1"));
    // The difference lies after a zero byte, so a comparison that stopped there as for C strings
    // would wrongly report a match.
    EXPECT_FALSE(c::equal_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}
