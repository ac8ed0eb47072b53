// Room in a text written in one pass over an input, for the sanitiser's and the CSS filter's
// output, which can be a few times the size of what they read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace vorel::render {

// Makes room in `out` for `more` bytes when `done` of the input's `total` bytes have been read.
// A string doubles as it grows, so an output a few times its input can end with nearly twice its
// size reserved, and three times while it copies. Once a thirty-second of the input is read, it
// grows instead to what the output so far projects for the whole input (and by an eighth at
// least, so that growing stays linear), and ends near its size.
inline void make_room(std::string& out, std::size_t more, std::size_t done, std::size_t total) {
  const std::size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  std::size_t size = std::max(need, 2 * out.capacity());
  if (done < total && done >= total / 32 && done > 0) {
    // No writer here makes more than eight bytes of one.
    const double ratio = std::min(static_cast<double>(need) / static_cast<double>(done), 8.0);
    const double rest = static_cast<double>(total - done) * ratio * 1.0625;
    size = std::max(need + static_cast<std::size_t>(rest), out.capacity() + out.capacity() / 8);
  }
  std::string grown;
  grown.reserve(size);
  grown.append(out);
  out.swap(grown);
}

}  // namespace vorel::render
