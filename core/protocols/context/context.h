// The core's process-wide state in one object: the data folder, the clock, the secret store, the
// OAuth token cache and the OAuth client settings. The bridge's Core builds one and hands it, or
// the piece a module needs, down; tests build their own, so nothing is shared between them. It
// sits above secrets and oauth, whose pieces it holds; lower layers take only their piece.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/runtime/clock.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::context {

// Where the core reaches the web services; empty: the service's own. Tests point them at their
// loopback stand-ins. The OAuth token endpoints are in the client settings
// (ClientSettings::token_endpoints), which carry them to every token request.
struct Endpoints {
  std::string google_calendar;  // the Calendar API base, "https://www.googleapis.com/calendar/v3"
  std::string graph;            // the Graph service root, "https://graph.microsoft.com/v1.0"
};

struct Context {
  std::filesystem::path data_dir;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<secrets::Store> secrets;
  // Counts its token lifetimes on `clock`'s steady time.
  std::shared_ptr<oauth::TokenCache> tokens;
  oauth::ClientSettings clients;
  // A PEM file of the CAs that the mail connections (IMAP, SMTP and Graph) trust instead of the
  // system's; empty for the system's. Tests name the CA of their own servers here.
  std::string ca_file;
  Endpoints endpoints;
  // How long an IMAP server may take to answer a command; tests of silent servers shorten it.
  std::chrono::milliseconds imap_response_timeout{60'000};

  // A context over the data folder, the clock and the secret store, with an empty token cache
  // and the client variables read from the environment now.
  static Context make(std::filesystem::path data_dir, std::shared_ptr<runtime::Clock> clock,
                      std::shared_ptr<secrets::Store> secrets);
};

}  // namespace vorel::context
