// The cached order of the list on screen: which threads, in which order, each with the message
// that stands for it. Paging, selections and position look-ups slice it instead of searching
// again; it is dropped whenever lists may have changed, and expires at the next moment an
// invitation mark in the lists changes by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/data/store/search/lists.h"

namespace vorel::bridge {

struct Order {
  std::optional<int64_t> expires;  // unix seconds
  std::string query;
  std::shared_ptr<const std::vector<search::ListEntry>> threads;
  search::SortKey key = search::SortKey::Date;
  bool reversed = false;

  // Still good at `now` for this query text, byte for byte, in any sort.
  bool serves(const std::string& text, int64_t now) const {
    return query == text && (!expires || now < *expires);
  }
};

}  // namespace vorel::bridge
