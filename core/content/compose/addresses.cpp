// Recipient fields: parsed by GMime as the To header of a one-line header block.
#include "core/content/compose/addresses.h"

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/gmime/gmime.h"

namespace vorel::compose {
namespace {

constexpr int kMaxGroupDepth = 8;

bool has_control(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string without_breaks(const char* s) {
  std::string out = s == nullptr ? "" : s;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void collect(InternetAddressList* list, std::vector<Address>& out, int depth) {
  if (list == nullptr || depth > kMaxGroupDepth) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* item = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(item)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(item)), out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(item)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(item));
    if (addr == nullptr || *addr == '\0' || has_control(addr)) continue;
    out.push_back(Address{without_breaks(internet_address_get_name(item)), addr});
  }
}

}  // namespace

std::vector<Address> mailboxes_of(InternetAddressList* list) {
  std::vector<Address> out;
  collect(list, out, 0);
  return out;
}

std::vector<Address> parse_addresses(std::string_view field) {
  if (text::trim(field).empty()) return {};
  std::string line(field);
  // Line breaks become blanks, and a semicolon between addresses (as other programs separate
  // them) a comma: the header parser would drop every address after it. A semicolon that ends a
  // group, or stands in quotes, brackets or a comment, stays.
  bool quoted = false, group = false;
  int angle = 0, comment = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char& c = line[i];
    if (c == '\r' || c == '\n') c = ' ';
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
        comment = 1;
        break;
      case '<':
        ++angle;
        break;
      case '>':
        angle = std::max(0, angle - 1);
        break;
      case ':':
        if (angle == 0) group = true;
        break;
      case ';':
        if (angle > 0) break;
        if (group) {
          group = false;
        } else {
          c = ',';
        }
        break;
      default:
        break;
    }
  }
  auto message = gmime::parse_message("To: " + line + "\r\n\r\n");
  if (!message) return {};
  std::vector<Address> out;
  for (auto& pair :
       mailboxes_of(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO))) {
    if (pair.address.find('@') != std::string::npos) out.push_back(std::move(pair));
  }
  return out;
}

std::string format_addresses(const std::vector<Address>& pairs) {
  constexpr std::string_view kSpecials = ",<>:;\"\\@()[]";
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out += ", ";
    if (pair.name.empty()) {
      out += pair.address;
    } else if (pair.name.find_first_of(kSpecials) == std::string::npos) {
      out += pair.name + " <" + pair.address + ">";
    } else {
      out += '"';
      for (char c : pair.name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += "\" <" + pair.address + ">";
    }
  }
  return out;
}

}  // namespace vorel::compose
