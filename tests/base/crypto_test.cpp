/*
 * Tests hashing, base64, hex and random bytes against fixed answers, with weight on the malformed
 * input that the decoders must refuse.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace tolvera {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Feeding "a" and then "bc" must give the digest of "abc": the split between updates does not
    // matter.
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(hexLower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64Forms) {
    struct Case {
        const char* raw;
        const char* std;
        const char* url;
    } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.raw);
        Bytes raw = bytesOf(tc.raw);
        EXPECT_EQ(base64Encode(raw), tc.std);
        EXPECT_EQ(base64UrlEncode(raw), tc.url);
        EXPECT_EQ(base64DecodeStrict(tc.std), raw);
    }
}

TEST(Crypto, StrictBase64RefusesLooseForms) {
    // "Zh==" has correct padding but is refused for its spare bits: "f" needs 8 of the 12 bits in
    // two digits, and the last 4 must be zero, as in "Zg==". "Zm9=" fails the same way against
    // "Zm8=".
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zm 9v", "Zm9v\n", "-_8=", "Zm=v", "=Zm9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64DecodeStrict(bad));
    }
}

TEST(Crypto, HexDecoding) {
    EXPECT_EQ(hexDecode("00ff7A"), (Bytes{0x00, 0xff, 0x7a}));
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(Crypto, RandomBytesDiffer) {
    auto a = randomBytes(32), b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tolvera
