// What a test does when a peer or stand-in it needs (Dovecot, the SMTP sink, a Python stand-in,
// Chromium, the private keyring) cannot start. VOREL_PEERS=1 says every peer is installed, as
// ./test arranges, so a missing one is a fault to report; elsewhere the test is skipped, saying
// why. Every peer test goes through VOREL_PEER_MISSING, so none skips silently.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorel::testing {

// True when VOREL_PEERS=1.
inline bool peers_required() {
  const char* value = std::getenv("VOREL_PEERS");
  return value != nullptr && std::string_view(value) == "1";
}

// The peer script tests/peers/{name}, wherever the tests are run from. The compiler may name this
// header relative to the build folder, which is where the test program is.
inline std::filesystem::path peer_script(std::string_view name) {
  std::filesystem::path here(__FILE__);  // tests/support/peers.h
  if (here.is_relative()) {
    std::error_code ec;
    const auto program = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) here = program.parent_path() / here;
  }
  return (here.parent_path().parent_path() / "peers" / "servers" / name).lexically_normal();
}

}  // namespace vorel::testing

// Ends the test (or the SetUp it is in) because a peer is missing, with `why` naming the peer and
// what went wrong: a failure under VOREL_PEERS=1, a skip otherwise. Like FAIL and GTEST_SKIP it
// returns from the function it is in, so a helper that uses it must be checked by its caller
// (ASSERT_NO_FATAL_FAILURE, then IsSkipped).
#define VOREL_PEER_MISSING(why)                                                                \
  do {                                                                                         \
    const std::string vorel_peer_why = (why);                                                  \
    if (::vorel::testing::peers_required())                                                    \
      GTEST_FAIL() << vorel_peer_why << " (VOREL_PEERS=1, so a peer that cannot start fails)"; \
    GTEST_SKIP() << vorel_peer_why << " (skipped: VOREL_PEERS is not 1)";                      \
  } while (false)
