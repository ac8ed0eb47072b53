// The one-click way out of a mailing list (RFC 8058): an HTTPS POST of a fixed form to the link
// that unsubscribe::method picked. Apart from the header reading, since it goes over the network.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace vorel::net {

struct OneClickOptions {
  // A PEM file of extra trust anchors; empty for the system's trust alone.
  std::string ca_file;
  // The whole request, connection included.
  long timeout_seconds = 30;
};

// Posts the one-click request to url: HTTPS only, certificate and host name checked, no cookies,
// no credentials, no redirects followed. Succeeds on a 2xx answer; any other answer, a refused
// address or a transport failure is an error sentence for the user.
Result<void> post_one_click(std::string_view url, const OneClickOptions& options = {});

}  // namespace vorel::net
