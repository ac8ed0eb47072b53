// Recipient fields as the compose window holds them ("Ann <ann@x.org>, bob@y.org") and the
// (name, address) pairs read from and written to them. Reading goes through GMime's address
// parser; every name and address that comes back is safe to hand to a header.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorel::compose {

// One mailbox; the name is empty when the mailbox has none.
struct Address {
  std::string name;
  std::string address;
  bool operator==(const Address&) const = default;
};

// The mailboxes of a typed field, in order, groups opened up; entries without an "@" in the
// address are dropped. An empty or blank field gives none.
std::vector<Address> parse_addresses(std::string_view field);

// The field text of the pairs: a bare address, "Name <addr>", or the name in double quotes
// when it holds a character that is special in an address list; joined by ", ".
std::string format_addresses(const std::vector<Address>& pairs);

// The mailboxes of a parsed header's list, groups opened up, those without an address skipped.
// Line breaks in decoded names become blanks, and addresses holding control characters are
// dropped, so that nothing read from mail can split a header written later.
std::vector<Address> mailboxes_of(InternetAddressList* list);

}  // namespace vorel::compose
