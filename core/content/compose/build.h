// The outgoing message: a Compose turned into the RFC 5322 / MIME bytes that are sent and copied
// to Drafts, and the attachments of a forwarded message extracted into files a draft can list.
// Both are blocking calls (file reads and writes, MIME work) meant for the blocking pool; they
// share no state, so any number may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/compose.h"

namespace vorel::compose {

struct Built {
  std::string raw;                      // the whole message, CRLF line ends
  std::string message_id;               // without angle brackets
  std::string sender;                   // the envelope sender: the account's address
  std::vector<std::string> recipients;  // To, then Cc, then Bcc addresses; repeats stay
  bool operator==(const Built&) const = default;
};

// The message for `compose` sent from `account`. Fails with "Add at least one recipient." when
// recipients are required and none parse, and with "could not read {name}: {reason}" when an
// attachment file cannot be read. Bcc goes only into `recipients`, never into a header.
Result<Built> build(const model::Account& account, const model::Compose& compose,
                    bool recipients_required);

// One text body of a mail made by the program itself: its text subtype, its text, and the
// content-type parameters written before its charset (utf-8).
struct TextBody {
  std::string subtype;
  std::string text;
  std::vector<std::pair<std::string, std::string>> params;
};

// A mail of text alternatives from `sender` alone to one recipient, with the given Message-ID
// (without angle brackets): what the calendar sends in answer to invitations.
Built build_alternatives(std::string_view sender, const std::optional<std::string>& recipient_name,
                         std::string_view recipient, std::string_view subject,
                         std::string_view message_id, const std::vector<TextBody>& bodies);

// The SHA-256 digest of the bytes in lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

// The attachments of `raw` (inline images that its HTML shows excluded) written into `folder`,
// which is emptied first and then kept private to the user. Unreadable bytes give an empty list
// and leave the folder alone; failing to create the folder or write a file is an I/O error.
Result<std::vector<model::AttachmentFile>> forward_attachments(std::string_view raw,
                                                               const std::filesystem::path& folder);

// An attachment's name made safe as a file name: path separators, colons and control
// characters become "_", blanks at both ends and leading points go, and nothing left gives
// "attachment".
std::string file_name(std::string_view name);

}  // namespace vorel::compose
