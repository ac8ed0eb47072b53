// The Evolution address book over D-Bus, against tests/peers/servers/eds-standin on a private bus:
// the enabled address books are read, calendars and switched-off books are not, a book that fails
// becomes a problem while the others still count, and a bus without the server gives nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/contacts.h"
#include "platform/contacts/print_test.h"
#include "tests/support/files.h"
#include "tests/support/peers/standin.h"

namespace vorel::platform::contacts {
namespace {

using People = std::vector<Person>;

}  // namespace

namespace {

TEST(ContactsEvolution, ReadsTheEnabledAddressBooksOverDBus) {
  vorel::testing::StandIn eds;
  if (auto why = eds.start("eds-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  const auto address = vorel::testing::read_file(eds.dir / "address");

  const auto found = readEvolution(EvolutionBus{address});
  // A contact's addresses in the card's order, whichever the card prefers.
  EXPECT_EQ(found.people, (People{{"Anna Berg", "anna@acme.org"},
                                  {"Anna Berg", "anna@home.org"},
                                  {"Zo\xC3\xAB Quinn", "zoe.quinn@example.org"},
                                  {"Sam Lee", "sam@gmail.test"}}));
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_EQ(found.problems[0],
            "Vorel could not read the Evolution address book Broken: "
            "GDBus.Error:org.gnome.evolution.dataserver.Error.Other: Backend is offline.");

  const auto calls = vorel::testing::read_file(eds.dir / "calls.log");
  EXPECT_EQ(calls.find("OpenAddressBook work-book"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("OpenAddressBook birthdays"), std::string::npos) << calls;
  EXPECT_NE(calls.find("GetContactList (exists \"email\") system-address-book"), std::string::npos)
      << calls;
  // Every book opened is closed again, the failing one too.
  for (const char* uid : {"system-address-book", "broken-book", "google-book"})
    EXPECT_NE(calls.find(std::string("Close ") + uid), std::string::npos) << uid << "\n" << calls;
}

TEST(ContactsEvolution, NothingWhenTheServerDoesNotRunOnTheBus) {
  vorel::testing::StandIn bus;
  std::ofstream(bus.dir / "bare") << "";
  if (auto why = bus.start("eds-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  const auto found = readEvolution(EvolutionBus{vorel::testing::read_file(bus.dir / "address")});
  EXPECT_TRUE(found.people.empty());
  EXPECT_TRUE(found.problems.empty());
}

}  // namespace
}  // namespace vorel::platform::contacts

namespace vorel::platform::contacts {
namespace {

// Without a session bus nothing is read and no bus is started to find one.
TEST(ContactsEvolution, NothingWithoutASessionBus) {
  vorel::testing::TempDir runtime;
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
  const auto dir = saved("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto found = readEvolution();
  if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  dir ? setenv("XDG_RUNTIME_DIR", dir->c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(found.people.empty());
  EXPECT_TRUE(found.problems.empty());
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

}  // namespace
}  // namespace vorel::platform::contacts
