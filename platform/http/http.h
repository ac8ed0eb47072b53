// A blocking HTTP GET for the front end's few fetches (remote images the user allowed, the update
// feed): http and https only, redirects included, a bound on the body and on the whole exchange.
// Call it off the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vorel::platform {

struct HttpRequest {
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // The most body bytes accepted; a longer answer fails with `tooLarge` set.
  std::size_t maxBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds timeout{20'000};
  long maxRedirects = 5;
};

struct HttpResponse {
  // The last status line's code; 0 when none arrived.
  long status = 0;
  std::string contentType;
  std::string body;
  // Why the exchange failed; empty when a status arrived and the body was whole.
  std::string error;
  bool tooLarge = false;

  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

HttpResponse httpGet(const HttpRequest& request);

}  // namespace vorel::platform
