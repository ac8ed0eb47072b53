// A gtest base for suites that use both Dovecot configurations, started once per suite: full_
// announces every extension, plain_ hides MOVE, UIDPLUS and CONDSTORE.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"

namespace vorel::testing {

class DovecotPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    full_ = Dovecot::start(false).release();
    if (full_) plain_ = Dovecot::start(true).release();
  }
  static void TearDownTestSuite() {
    delete full_;
    delete plain_;
    full_ = plain_ = nullptr;
  }
  void SetUp() override {
    if (!full_ || !plain_) VOREL_PEER_MISSING(Dovecot::failure());
  }

  static inline Dovecot* full_ = nullptr;
  static inline Dovecot* plain_ = nullptr;
};

}  // namespace vorel::testing
