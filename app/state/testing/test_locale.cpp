// The dates the front end's tests read are one locale's (American English), whatever the
// machine's: set before any test runs.
#include <unicode/locid.h>

namespace {

const bool kPinned = [] {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  return U_SUCCESS(status);
}();

}  // namespace
