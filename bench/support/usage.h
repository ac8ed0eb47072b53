// Every bench answers --help (or -h) with its usage and runs nothing: some of them take minutes
// and make corpora or stores on first use, which nobody asking how to call them wants.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorel::bench {

// Prints `usage` and ends the program with status 0 when the arguments ask for help.
inline void answer_help(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

}  // namespace vorel::bench
