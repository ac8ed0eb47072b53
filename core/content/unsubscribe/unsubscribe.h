// Leaving a mailing list: reads a message's List-Unsubscribe and List-Unsubscribe-Post headers
// (RFC 2369, RFC 8058) and picks one way out. Reading needs no network: the one-click way, an
// HTTPS POST, is net::post_one_click's; the other two ways are the caller's to offer: the mail
// to write and the page to open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error/error.h"

namespace vorel::unsubscribe {

// A one-click request to post to; the address always starts with "https://" (any case).
struct OneClick {
  std::string url;
  bool operator==(const OneClick&) const = default;
};

// An unsubscribe mail. The address and subject never hold control characters, so they can go
// into header fields as they are.
struct Mail {
  std::string to;
  std::string subject;
  std::optional<std::string> body;
  bool operator==(const Mail&) const = default;
};

// A page for the user to open.
struct Web {
  std::string url;
  bool operator==(const Web&) const = default;
};

using Method = std::variant<OneClick, Mail, Web>;

// The way out that a message offers, from its raw bytes (the header section is enough): one-click
// when an HTTPS link comes with the one-click Post field, else the first mailto link, else the
// first web link. None when the message is no list mail or its links are unusable, including a
// mailto whose address lacks "@" or whose address or subject holds a control character.
std::optional<Method> method(std::string_view raw);

// Percent-decoding of a mailto piece: "%" and two hex digits give that byte, everything else is
// copied ("+" stays "+"); the bytes are read as UTF-8, invalid sequences (and NUL) becoming
// U+FFFD.
std::string percent_decode(std::string_view text);

// The body of every one-click request, and the List-Unsubscribe-Post value that allows one.
inline constexpr std::string_view kOneClickBody = "List-Unsubscribe=One-Click";

}  // namespace vorel::unsubscribe
