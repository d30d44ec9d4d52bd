/*
 * Checks that base64 encoding round-trips every input length, and that strict decoding refuses
 * malformed text with a false result rather than throwing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel/support/base64.hpp"

using tarnel::support::base64_decode;
using tarnel::support::base64_decoded_size;
using tarnel::support::base64_encode;

TEST(Base64, RoundTripsEveryPaddingLength) {
  // Lengths zero to six cover each remainder mod 3; the explicit length keeps the leading NUL
  // byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(base64_decoded_size(enc), s.size());
    EXPECT_EQ(base64_decode(enc), s) << enc;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, StrictDecodingRefusesLooseForms) {
  for (const char* bad : {"Zm8", "Zm9=v", "Zm 8=", "Zm8=\n", "Zm-_", "Zm9=", "Zg==Zg==", "====", "A==="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}
