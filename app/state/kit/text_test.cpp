#include "app/state/kit/text.h"

#include <gtest/gtest.h>

namespace vorel::app {
namespace {

TEST(KitText, TrimsBlanksAndLowers) {
  EXPECT_EQ(trimBlanks(" \tab c\t "), "ab c");
  EXPECT_EQ(trimBlanks("\r\nkey\n"), "\r\nkey\n");
  EXPECT_EQ(trimBlanks("\r\nkey\n ", " \t\r\n"), "key");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(asciiLower("ÄB-Ç"), "Äb-Ç");
  EXPECT_EQ(lowered("ÄB Über"), "äb über");
  EXPECT_EQ(lowered(""), "");
}

}  // namespace
}  // namespace vorel::app
