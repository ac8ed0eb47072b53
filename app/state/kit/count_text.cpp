/*
 * Joins a number and its noun, singular for exactly one.
 */
#include "app/state/kit/count_text.h"

namespace vorel::app {

std::string countText(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace vorel::app
