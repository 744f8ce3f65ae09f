// SHA-256 and HMAC-SHA256 against the published vectors (FIPS 180-4 examples, RFC 4231)
// and lengths around the padding's block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "util/Sha256.h"

namespace {

// Writes the high half of each byte first, the order the published digests use: 0xe3 gives "e3".
std::string Hex(const util::Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// Padding adds at least nine bytes, a marker byte and an 8-byte length, to fill 64-byte blocks. 55
// bytes just fit one block (55 + 9 = 64) while 56 need a second; 119 fill two (119 + 9 = 128) and
// 120 need a third. 63, 64 and 65 surround the block size itself, and the million bytes run
// through many blocks.
TEST(Sha256, PublishedVectorsAndBlockBoundaries) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Traces the length and not the data, which would put a million characters into a failure
    // message.
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Hex(util::Sha256(c.data)), c.digest);
  }
}

// HMAC works with a key of one 64-byte block. The 20-byte and 4-byte keys are filled up with
// zeros, the 131-byte key is hashed first, and the 64-byte key is the longest that is used as it
// is, so hashing it too would give another code.
TEST(Sha256, HmacOfRfc4231AndAKeyOfOneBlock) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(64, '\xaa'), "x", "ce3c639dcb9d8baae5d44c3b8b5e233faab4d1860e07489af5c84f213998bd79"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(Hex(util::HmacSha256(c.key, c.data)), c.mac);
  }
}

}  // namespace
