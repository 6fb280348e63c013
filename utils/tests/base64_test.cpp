#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include "utils/digest.hpp"

namespace {

TEST(Base64, RoundTripsWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {std::string("\0\xff", 2), "AP8="},
                        {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(utils::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(utils::base64_decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm 9v", "Zm9v\n", "Zm9-"}) {
    EXPECT_EQ(utils::base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Digest, KnownVectorsAndIncrementalUpdate) {
  EXPECT_EQ(utils::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(utils::sha512_hex("abc").substr(0, 16), "ddaf35a193617aba");
  utils::Digest digest(utils::DigestAlgorithm::sha256);
  digest.update(std::string_view("a"));
  digest.update(std::string_view("bc"));
  EXPECT_EQ(digest.finish_hex(), utils::sha256_hex("abc"));
}

TEST(Digest, LowerHexCheckRefusesUpperCaseAndWrongLength) {
  EXPECT_TRUE(utils::is_lower_hex("0a9f", 4));
  EXPECT_FALSE(utils::is_lower_hex("0A9F", 4));
  EXPECT_FALSE(utils::is_lower_hex("0a9", 4));
  EXPECT_FALSE(utils::is_lower_hex("0a9g", 4));
}

}  // namespace
