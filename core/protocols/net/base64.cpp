#include "core/protocols/net/base64.h"

#include <openssl/evp.h>

namespace vorel::net {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the encoded text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace vorel::net
