/*
 * Holds small rules for editing server settings, section lists and snippet previews; none keeps
 * state between calls.
 */
#include "app/state/settings/page_rules.h"

#include <algorithm>
#include <sstream>

namespace vorel::app {

uint16_t clampPort(int64_t typed) {
  // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464.
  return static_cast<uint16_t>(std::clamp<int64_t>(typed, 0, 65535));
}

void chooseSecurity(client::AccountSettingsInfo& settings, MailServer server,
                    client::ConnectionSecurity choice) {
  using client::ConnectionSecurity;
  const bool incoming = server == MailServer::incoming;
  const uint16_t tlsPort = incoming ? 993 : 465;
  const uint16_t startTlsPort = incoming ? 143 : 587;
  uint16_t& port = incoming ? settings.imapPort : settings.smtpPort;
  if (choice == ConnectionSecurity::startTls && port == tlsPort) port = startTlsPort;
  if (choice == ConnectionSecurity::tls && port == startTlsPort) port = tlsPort;
  (incoming ? settings.imapSecurity : settings.smtpSecurity) = choice;
}

client::SectionInfo newSection(const std::vector<client::SectionInfo>& sections) {
  int64_t id = -1;
  if (!sections.empty()) {
    const int64_t least =
        std::min_element(sections.begin(), sections.end(), [](const auto& a, const auto& b) {
          return a.id < b.id;
        })->id;
    // Stored ids do not count: {5, 8} gives -1, while {5, -2} gives -3.
    if (least < 0) id = least - 1;
  }
  return {id, "New section", "from:"};
}

std::string snippetPreview(const std::vector<client::TextSpan>& spans) {
  std::string all;
  // Joined first, since one line may run across several spans.
  for (const auto& span : spans) all += span.text;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    // getline leaves the '\r' of a CRLF ending, which would make a blank line look filled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace vorel::app
