// A gtest fixture with a fresh store in its own temporary folder, and the few helpers most store
// tests want.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {

class StoreFixture : public ::testing::Test {
 protected:
  // Runs statements in one write and fails the test, with the error text, if they fail.
  void sql(std::string_view statements);

  template <class F>
  auto write(F&& f) {
    return store_.write(std::forward<F>(f));
  }
  template <class F>
  auto read(F&& f) {
    return store_.read(std::forward<F>(f));
  }

  // The number of rows in table.
  int64_t count(std::string_view table);

  TempDir dir_;
  store::Store store_ = store::Store::open(dir_ / "vorel.sqlite").value();
};

}  // namespace vorel::testing
