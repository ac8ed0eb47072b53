// The main of the test programs without a toolkit: every test runs in folders of the program's
// own, in one zone and language whatever the machine's (tests/support/private_home.h).
#include <gtest/gtest.h>

#include "tests/support/private_home.h"

int main(int argc, char** argv) {
  vorel::testing::usePrivateHome();
  vorel::testing::useFixedZoneAndLanguage();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
