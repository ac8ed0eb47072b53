// Keychain account names for new accounts: the address and a digest of the moment.
#include "core/base/model/secret_ref.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vorel::secrets {

namespace {

// Hex digits of the SHA-256 digest of `data` kept in the name; 48 bits tell apart the few
// accounts that one address may ever get.
constexpr std::size_t kHexDigits = 12;

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// FNV-1a, only for an OpenSSL that cannot give SHA-256 (a broken provider configuration): the
// name must still be made, and it needs to be unique, not secret.
std::string fallback_hex(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ULL;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
  return to_hex(bytes, sizeof bytes);
}

// The first `digits` (at most 16) lowercase hex digits of the SHA-256 digest of `data`.
std::string sha256_hex_prefix(std::string_view data, std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string hex =
      EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1
          ? to_hex(digest, length)
          : fallback_hex(data);
  hex.resize(digits);
  return hex;
}

}  // namespace

std::string new_ref(std::string_view address) {
  // A clock set before 1970 counts as 0 rather than giving a minus sign.
  const int64_t nanos =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  std::string seed(address);
  seed += ':';
  seed += std::to_string(nanos);
  seed += ':';
  seed += std::to_string(::getpid());
  std::string ref(address);
  ref += ':';
  ref += sha256_hex_prefix(seed, kHexDigits);
  return ref;
}

}  // namespace vorel::secrets
