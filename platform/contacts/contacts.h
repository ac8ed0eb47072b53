// The people of the desktop's address books, for address suggestions: vCard files the user chose
// and, while it runs, the Evolution address book over D-Bus. Every read blocks and is bounded;
// callers run it away from the main thread. Nothing read here is stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::platform::contacts {

// One e-mail address of a contact, with the contact's display name (empty when it has none).
struct Person {
  std::string name;
  std::string address;
  bool operator==(const Person&) const = default;
};

// What a read gives: the people in the order the source holds them (a contact's addresses in
// the card's order), how many cards or values were left out as unreadable (bad bytes, no
// address, too long), and one sentence for each source that could not be read at all.
struct Found {
  std::vector<Person> people;
  std::size_t skipped = 0;
  std::vector<std::string> problems;
};

// Bounds on what one read takes in, whatever the files hold.
struct Limits {
  std::size_t maxFileBytes = 64u << 20;  // a larger file is not read
  std::size_t maxLineBytes = 64u << 10;  // a longer unfolded name or address line is skipped
  std::size_t maxPeople = 200'000;       // the rest of a source is left out
};

// The cards of one vCard text (2.1, 3.0 or 4.0): N as "given family" (FN for a card without N,
// ORG when either is empty) and each EMAIL. Folded lines are joined; 2.1's quoted-printable values
// and CHARSET are decoded.
Found parseVcards(std::string_view text, const Limits& limits = {});

// The cards of one vCard file; a file that cannot be opened or is too large adds a problem.
Found readVcardFile(const std::string& path, const Limits& limits = {});

// Where the Evolution address book is reached: the session bus by default, or a bus address
// (tests run a stand-in on a private bus).
struct EvolutionBus {
  std::string address;   // empty for the session bus
  int timeoutMs = 5000;  // for each call
};

// The contacts with an e-mail address of every enabled Evolution address book, when the
// desktop's Evolution data server owns its names on the bus; nothing (and no problem) when it
// does not run.
Found readEvolution(const EvolutionBus& bus = {}, const Limits& limits = {});

// The files in order, then Evolution, joined; `people` holds at most limits.maxPeople.
Found readDesktop(const std::vector<std::string>& files, const EvolutionBus& bus = {},
                  const Limits& limits = {});

}  // namespace vorel::platform::contacts
