// Reads raw RFC 822 / MIME messages into the records the store keeps: the header summary
// (model::Envelope) and the body summary (model::BodyInfo), plus the Date header and the list
// preview. Parsing is GMime's; S/MIME signed mail is unwrapped first. Nothing here fails.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/model/message.h"

namespace vorel::mime {

// Largest body text kept for the full-text index, in bytes.
inline constexpr size_t kMaxText = 65536;

// Full parse of a downloaded message. Unreadable bytes give an empty envelope and a body summary
// that holds only the blob name.
std::pair<model::Envelope, model::BodyInfo> parse_full(std::string_view raw, std::string_view blob);
// How many full parses this process has made, for checks that no body is parsed twice.
uint64_t full_parses();
// The envelope from the header block of raw (a header section alone or a whole message); an
// empty envelope when nothing can be read.
model::Envelope parse_envelope(std::string_view raw);
// The text of the readable form's first body (its first plain-text part, else its first HTML part
// as text); none when the message cannot be parsed.
std::optional<std::string> first_text(std::string_view raw);
// The Date header as unix seconds, reading headers only; none when absent or unreadable.
std::optional<int64_t> header_date(std::string_view raw);

// The envelope of a parsed message; its headers suffice.
model::Envelope envelope_of(GMimeMessage* message);
// An address list joined into one line of "Name <addr>" and bare addresses; empty when null.
std::string join_addresses(InternetAddressList* list);

}  // namespace vorel::mime
