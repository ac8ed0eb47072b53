#include "core/content/render/gumbo_guard.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <errno.h>

namespace vorel::render {
namespace {

// Where an assertion in the parser goes back to, on the thread that is parsing.
thread_local std::jmp_buf* t_escape = nullptr;

}  // namespace

GumboOutput* parse_guarded(const GumboOptions& options, std::string_view html) {
  std::jmp_buf escape;
  // Nothing with a destructor lives between here and the parser, which is C.
  if (setjmp(escape) != 0) {  // NOLINT(cert-err52-cpp): the only way out of a failed assertion
    t_escape = nullptr;
    return nullptr;
  }
  t_escape = &escape;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  t_escape = nullptr;
  return out;
}

}  // namespace vorel::render

// glibc's assertion handler, in front of the C library's: inside a guarded parse it goes back to
// parse_guarded; anywhere else it does what glibc's does.
extern "C" [[noreturn]] void __assert_fail(  // NOLINT(bugprone-reserved-identifier)
    const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
  if (std::jmp_buf* escape = vorel::render::t_escape) {
    vorel::render::t_escape = nullptr;
    std::longjmp(*escape, 1);  // NOLINT(cert-err52-cpp)
  }
  std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name,
               file, line, function ? function : "", function ? ": " : "", assertion);
  std::abort();
}
