// The one-click way out of a mailing list (RFC 8058): an HTTPS POST of a fixed form to the link
// that unsubscribe::method picked. Apart from the header reading, since it goes over the network.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "core/base/error/error.h"

namespace vorel::net {

struct OneClickOptions {
  // A PEM file of extra trust anchors; empty for the system's trust alone.
  std::string ca_file;
  // Each request, connection included.
  long timeout_seconds = 20;
  // Lets the request reach this computer's own loopback addresses; for tests against a local
  // server only. Private and link-local networks stay refused.
  bool allow_loopback = false;
};

// Posts the one-click request to url: HTTPS only, certificate and host name checked, no cookies,
// no credentials, at most 5 redirects and those over HTTPS with the form kept. Mail decides the
// address, so a host that resolves to this computer or to a private, link-local or otherwise
// non-public network is refused, at the look-up and again at every connection. Succeeds on an
// answer from 200 to 399; any other answer, a refused address or a transport failure is an error
// sentence for the user.
Result<void> post_one_click(std::string_view url, const OneClickOptions& options = {});

// Whether an address is one that mail may make the core connect to: not this computer, not a
// private, shared, link-local, multicast or reserved network (IPv4-mapped and embedded IPv4
// addresses judged by their IPv4 part). `allow_loopback` lets 127.0.0.0/8 and ::1 through.
bool public_address(const sockaddr* address, bool allow_loopback = false);

}  // namespace vorel::net
