// Small pure translations between what an IMAP server says and the mail model: modified UTF-7
// mailbox names, folder roles, flags in both directions, UID sequence sets, the mailbox record
// of a LIST reply and the readable part of a refusal. None touches the network or the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/response.h"

namespace vorel::imap {

namespace utf7 {
// A mailbox name as the server sends it, with IMAP modified UTF-7 decoded. What cannot be decoded
// passes through unchanged.
std::string decode(std::string_view name);
}  // namespace utf7

// The role of a mailbox from the last segment of its decoded name and its LIST attributes:
// special-use attributes first, then well-known names.
std::optional<model::MailboxRole> role_of(std::string_view leaf,
                                          std::span<const std::string> attributes);

// The system flags of a FETCH reply's FLAGS item (names compared without regard to case);
// keywords, \Recent and \* are ignored.
model::Flags flags_of(const Fetch& fetch);
model::Flags flags_of(std::span<const std::string> flags);

// The IMAP names of the set bits in the order \Seen \Flagged \Answered \Draft \Deleted, joined by
// single spaces; empty for no bits.
std::string flag_list(model::Flags flags);

// The UIDs sorted, without duplicates, runs folded: 7 3 4 5 9 10 3 gives "3:5,7,9:10"; the text
// of UidSet::of.
std::string uid_set(std::span<const uint32_t> uids);

// The mailbox record of one LIST reply: decoded display name ("Inbox" for any-case INBOX), role
// from the name's leaf and attributes, delimiter, selectable unless \Noselect, the \Important mark.
store::accounts::RemoteMailbox remote_mailbox(const ListItem& item);

// Why a LIST reply's folder cannot be synced, as a warning that shows its name with odd bytes
// escaped; none when it can. The name must be text the store can hold and a command can carry
// back: not empty, well-formed UTF-8 (modified UTF-7 is plain ASCII), without NUL, CR or LF; the
// same goes for the delimiter. A name past kLongestFolderName bytes is refused too.
inline constexpr size_t kLongestFolderName = 1024;
std::optional<std::string> unusable_folder(const ListItem& item);

// Keeps each role on the first mailbox that has it; later holders lose it. System may stay on
// several.
void unique_roles(std::vector<store::accounts::RemoteMailbox>& mailboxes);

// The part of a refusal worth showing: the client describes a NO or BAD completion as
// "NO [CODE] text"; this returns the text without the status word and the bracketed code.
std::string_view server_text(std::string_view description);

}  // namespace vorel::imap
