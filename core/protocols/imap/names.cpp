// Translations between IMAP's names for mailboxes and flags and the mail model's, plus the
// folding of UID sets and the trimming of a server's refusal to its readable text.
#include "core/protocols/imap/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/base/text/unicode.h"

namespace vorel::imap {

namespace {

// The value of a modified base64 character (',' stands in for '/'), or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// The UTF-8 of one shifted run (the text between "&" and "-"); none when a character is outside
// the alphabet or the UTF-16 it carries has an unpaired surrogate.
std::optional<std::string> decode_run(std::string_view run) {
  std::vector<uint16_t> units;
  uint32_t bits = 0;
  int nbits = 0;
  int high_byte = -1;
  for (char c : run) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits < 8) continue;
    nbits -= 8;
    auto byte = static_cast<uint8_t>(bits >> nbits);
    bits &= (1u << nbits) - 1;
    if (high_byte < 0) {
      high_byte = byte;
      continue;
    }
    units.push_back(static_cast<uint16_t>((high_byte << 8) | byte));
    high_byte = -1;
  }

  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) return std::nullopt;
      char32_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    text::append_utf8(out, u);
  }
  return out;
}

bool has_attribute(std::span<const std::string> attributes, std::string_view name) {
  return std::ranges::any_of(attributes,
                             [&](const std::string& a) { return text::ascii_iequals(a, name); });
}

std::optional<model::MailboxRole> role_of_attribute(std::string_view attribute) {
  using model::MailboxRole;
  static constexpr std::pair<std::string_view, MailboxRole> kRoles[] = {
      {"\\All", MailboxRole::All},       {"\\Archive", MailboxRole::Archive},
      {"\\Drafts", MailboxRole::Drafts}, {"\\Flagged", MailboxRole::System},
      {"\\Junk", MailboxRole::Spam},     {"\\Sent", MailboxRole::Sent},
      {"\\Trash", MailboxRole::Trash},   {"\\Important", MailboxRole::System},
  };
  for (const auto& [name, role] : kRoles)
    if (text::ascii_iequals(attribute, name)) return role;
  return std::nullopt;
}

std::optional<model::MailboxRole> role_of_name(std::string_view lower) {
  using model::MailboxRole;
  static constexpr std::pair<std::string_view, MailboxRole> kNames[] = {
      {"sent", MailboxRole::Sent},
      {"sent mail", MailboxRole::Sent},
      {"sent items", MailboxRole::Sent},
      {"sent messages", MailboxRole::Sent},
      {"drafts", MailboxRole::Drafts},
      {"archive", MailboxRole::Archive},
      {"archives", MailboxRole::Archive},
      {"trash", MailboxRole::Trash},
      {"bin", MailboxRole::Trash},
      {"deleted items", MailboxRole::Trash},
      {"deleted messages", MailboxRole::Trash},
      {"junk", MailboxRole::Spam},
      {"spam", MailboxRole::Spam},
      {"junk mail", MailboxRole::Spam},
      {"junk e-mail", MailboxRole::Spam},
      {"snoozed", MailboxRole::Snoozed},
  };
  for (const auto& [name, role] : kNames)
    if (lower == name) return role;
  return std::nullopt;
}

// The bit of each system flag, in the order of kSystemFlags, which flag_list writes them in.
constexpr std::array<model::Flags, kSystemFlags.size()> kFlagBits = {
    model::flag::kSeen, model::flag::kFlagged, model::flag::kAnswered, model::flag::kDraft,
    model::flag::kDeleted};

// The text after a leading "NO " or "BAD ", or none.
std::optional<std::string_view> after_status(std::string_view s) {
  for (std::string_view word : {"NO ", "BAD "})
    if (s.starts_with(word)) return s.substr(word.size());
  return std::nullopt;
}

}  // namespace

namespace utf7 {

std::string decode(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t amp = name.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(name.substr(pos, amp - pos));
    size_t dash = name.find('-', amp + 1);
    if (dash == std::string_view::npos) {
      pos = amp;
      break;
    }
    pos = dash + 1;
    if (dash == amp + 1) {
      out += '&';
      continue;
    }
    if (auto run = decode_run(name.substr(amp + 1, dash - amp - 1)))
      out += *run;
    else
      out.append(name.substr(amp, pos - amp));
  }
  if (pos < name.size()) out.append(name.substr(pos));
  return out;
}

}  // namespace utf7

std::optional<model::MailboxRole> role_of(std::string_view leaf,
                                          std::span<const std::string> attributes) {
  for (const auto& a : attributes)
    if (auto role = role_of_attribute(a)) return role;
  if (text::ascii_iequals(leaf, "INBOX")) return model::MailboxRole::Inbox;
  return role_of_name(text::to_lower(leaf));
}

model::Flags flags_of(const Fetch& fetch) {
  if (!fetch.flags) return 0;
  return flags_of(std::span<const std::string>(*fetch.flags));
}

model::Flags flags_of(std::span<const std::string> flags) {
  model::Flags out = 0;
  // IMAP compares flag names without regard to case; a server that writes "\seen" means Seen.
  for (const auto& f : flags)
    for (size_t i = 0; i < kSystemFlags.size(); ++i)
      if (text::ascii_iequals(f, kSystemFlags[i])) out |= kFlagBits[i];
  return out;
}

std::string flag_list(model::Flags flags) {
  std::string out;
  for (size_t i = 0; i < kSystemFlags.size(); ++i) {
    if ((flags & kFlagBits[i]) == 0) continue;
    if (!out.empty()) out += ' ';
    out += kSystemFlags[i];
  }
  return out;
}

std::string uid_set(std::span<const uint32_t> uids) { return UidSet::of(uids).text(); }

store::accounts::RemoteMailbox remote_mailbox(const ListItem& item) {
  std::string decoded = utf7::decode(item.name);
  std::string_view leaf = decoded;
  // An empty delimiter would "occur" at the very end and leave no leaf at all.
  if (item.delimiter && !item.delimiter->empty()) {
    size_t at = leaf.rfind(*item.delimiter);
    if (at != std::string_view::npos) leaf = leaf.substr(at + item.delimiter->size());
  }

  store::accounts::RemoteMailbox m;
  m.remote_id = item.name;
  m.role = role_of(leaf, item.attributes);
  m.delimiter = item.delimiter;
  m.selectable = !has_attribute(item.attributes, "\\Noselect") &&
                 !has_attribute(item.attributes, "\\NonExistent");
  m.important = has_attribute(item.attributes, "\\Important");
  m.name = text::ascii_iequals(item.name, "INBOX") ? std::string("Inbox") : std::move(decoded);
  return m;
}

std::optional<std::string> unusable_folder(const ListItem& item) {
  auto unsendable = [](std::string_view s) {
    return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
  };
  auto skipped = [&](std::string_view why) {
    return fmt::format("the folder {} is skipped: {}", text::debug_quoted(item.name), why);
  };
  if (item.name.empty()) return std::string("a folder without a name is skipped");
  // No folder needs a longer name, and one past it would go out with every round's SELECT and
  // sit in the store: it is named by its start.
  if (item.name.size() > kLongestFolderName) {
    return fmt::format("the folder {}... is skipped: its name is {} bytes long, more than {}",
                       text::debug_quoted(item.name.substr(0, 60)), item.name.size(),
                       kLongestFolderName);
  }
  if (unsendable(item.name)) return skipped("its name holds a NUL or a line break");
  if (!text::valid_utf8(item.name)) return skipped("its name is neither modified UTF-7 nor UTF-8");
  if (item.delimiter && (unsendable(*item.delimiter) || !text::valid_utf8(*item.delimiter)))
    return skipped(
        fmt::format("its hierarchy delimiter {} is no text", text::debug_quoted(*item.delimiter)));
  return std::nullopt;
}

void unique_roles(std::vector<store::accounts::RemoteMailbox>& mailboxes) {
  std::set<model::MailboxRole> taken;
  for (auto& m : mailboxes) {
    if (!m.role || *m.role == model::MailboxRole::System) continue;
    if (!taken.insert(*m.role).second) m.role.reset();
  }
}

std::string_view server_text(std::string_view description) {
  std::string_view whole = text::trim(description);
  auto rest = after_status(whole);
  if (!rest) {
    size_t colon = whole.find(": ");
    if (colon == std::string_view::npos) return whole;
    rest = after_status(whole.substr(colon + 2));
    if (!rest) return whole;
  }
  std::string_view shown = *rest;
  if (shown.starts_with('[')) {
    size_t close = shown.find("] ");
    if (close != std::string_view::npos) shown = shown.substr(close + 2);
  }
  return text::trim(shown);
}

}  // namespace vorel::imap
