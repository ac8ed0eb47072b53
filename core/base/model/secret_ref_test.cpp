// Tests of the keychain account names made for new accounts.
#include "core/base/model/secret_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorel::secrets {
namespace {

// True when ref is address, a colon and 12 lowercase hex digits.
bool is_ref_of(std::string_view ref, std::string_view address) {
  if (ref.size() != address.size() + 13 || !ref.starts_with(address)) return false;
  if (ref[address.size()] != ':') return false;
  return ref.substr(address.size() + 1).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

TEST(SecretRef, NewRefIsTheAddressAndTwelveHexDigits) {
  // Addresses with colons keep them; the digest is always the last part.
  for (std::string_view address : {"me@example.com", "odd:name@x", ""}) {
    const std::string ref = new_ref(address);
    EXPECT_TRUE(is_ref_of(ref, address)) << ref;
  }
  EXPECT_FALSE(is_ref_of("me@x:0123456789AB", "me@x"));
  EXPECT_FALSE(is_ref_of("me@x:0123456789a", "me@x"));
}

TEST(SecretRef, NewRefsDifferOverTime) {
  EXPECT_NE(new_ref("me@example.com"), new_ref("me@example.com"));
}

}  // namespace
}  // namespace vorel::secrets
