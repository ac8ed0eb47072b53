// Standard base64 with padding, for protocol fields (Basic credentials, SASL, Graph bodies).
#pragma once

#include <string>
#include <string_view>

namespace vorel::net {

std::string base64(std::string_view bytes);

}  // namespace vorel::net
