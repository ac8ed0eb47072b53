/*
 * Passes SQL text to the fixture's store.
 */
#include "tests/support/store_fixture.h"

#include <string>

namespace vorel::testing {

void StoreFixture::sql(std::string_view statements) {
  auto done = write([&](store::Connection& c) { return c.execute_batch(statements); });
  // The ASSERT ends just this function; the calling test runs on.
  ASSERT_TRUE(done) << done.error().text();
}

int64_t StoreFixture::count(std::string_view table) {
  // The name is pasted into the SQL, so pass a real table name.
  return read([&](store::Connection& c) {
           return c.query_one<int64_t>("SELECT count(*) FROM " + std::string(table));
         })
      .value();
}

}  // namespace vorel::testing
