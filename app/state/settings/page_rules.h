// The rules of the settings pages that edit before they save, apart from their widgets: the
// account page's ports and security choices, the sections page's new rows, and the snippet list's
// one-line previews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge-client/records.h"

namespace vorel::app {

// A port as typed, held to 0…65535.
uint16_t clampPort(int64_t typed);

// Which server a security menu belongs to; each has its SSL/TLS and STARTTLS ports.
enum class MailServer { incoming, outgoing };

// Sets `server`'s security to `choice`; a port still at the other choice's standard port moves to
// this one's (993 and 143 for IMAP, 465 and 587 for SMTP). Any other port, and "None", stay.
void chooseSecurity(client::AccountSettingsInfo& settings, MailServer server,
                    client::ConnectionSecurity choice);

// The section the sections page adds: "New section" over "from:", with an id below every
// unsaved one (-1, -2, …), so that it never meets a stored id.
client::SectionInfo newSection(const std::vector<client::SectionInfo>& sections);

// The first line of a snippet's text that holds anything, from the body's runs.
std::string snippetPreview(const std::vector<client::TextSpan>& spans);

}  // namespace vorel::app
