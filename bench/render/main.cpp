// The render benchmark: the sanitiser's throughput, then the time to render a conversation of
// up to 20 messages, the corpus's largest thread, and the time to build a thread's invitation
// cards. Each measurement lives in its own file of this folder.
//
//   bench_render [--count N] [--corpus DIR]
#include <cstdio>
#include "bench/support/usage.h"

namespace vorel::bench {

void render_thread_timing(int argc, char** argv);
void card_build_timing(int argc, char** argv);
// Weak until the sanitiser's measurement is in this folder, so the program links either way.
[[gnu::weak]] void sanitiser_throughput(int argc, char** argv);

}  // namespace vorel::bench

constexpr char kUsage[] =
    "usage: bench_render [--count N] [--corpus DIR]\n"
    "  --count N    messages of the corpus searched for its largest thread\n"
    "  --corpus DIR  a Maildir corpus to use instead of the generated one\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  if (vorel::bench::sanitiser_throughput != nullptr)
    vorel::bench::sanitiser_throughput(argc, argv);
  else
    std::printf("sanitiser: no measurement built in\n");
  vorel::bench::render_thread_timing(argc, argv);
  vorel::bench::card_build_timing(argc, argv);
  return 0;
}
