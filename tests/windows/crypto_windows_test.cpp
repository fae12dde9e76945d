// The one crypto implementation as the Windows program links it (libgcrypt, static): the RFC 8032
// verification vectors, SHA-256 known answers and the random source, under Wine or Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/crypto.hpp"
#include "support/rfc8032.hpp"

namespace tolvera {
namespace {

using test::kRfc8032;
using test::plusGroupOrder;

TEST(CryptoWindows, Rfc8032VectorsVerifyAndChangesFail) {
    for (const auto& v : kRfc8032) {
        SCOPED_TRACE(v.name);
        Bytes key = *hexDecode(v.publicKey), msg = *hexDecode(v.message), sig = *hexDecode(v.signature);
        EXPECT_TRUE(ed25519Verify(key, msg, sig));
        Bytes badR = sig;
        badR[5] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(key, msg, badR));
        EXPECT_FALSE(ed25519Verify(key, msg, plusGroupOrder(sig)));
        Bytes longer = msg;
        longer.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, longer, sig));
        Bytes badKey = key;
        badKey[31] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(badKey, msg, sig));
    }
}

TEST(CryptoWindows, Sha256KnownAnswersOneShotAndStreamed) {
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million "a", fed in uneven pieces, twice through the same object.
    const std::string chunk(999, 'a');
    Sha256 h;
    for (int round = 0; round < 2; ++round) {
        std::size_t fed = 0;
        while (fed < 1'000'000) {
            std::size_t n = std::min(chunk.size(), std::size_t{1'000'000} - fed);
            h.update(chunk.data(), n);
            fed += n;
        }
        EXPECT_EQ(hexLower(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }
}

TEST(CryptoWindows, RandomBytesDiffer) {
    auto a = randomBytes(32), b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tolvera
