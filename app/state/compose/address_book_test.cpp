// The address book's hand-over at start-up and after the settings switch: people only while the
// switch is on, an empty list at once when it goes off, and never an older read after a newer
// load.
#include "app/state/compose/address_book.h"

#include <gtest/gtest.h>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using People = std::vector<client::PersonInfo>;

class BookCore : public testing::QuietCore {
 public:
  void setAddressBook(People people) override { handed.push_back(std::move(people)); }
  std::vector<People> handed;
};

class AddressBookLoad : public testing::AppFixture {
 protected:
  AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.readContacts = [this](const std::vector<std::string>& files) {
      reads.push_back(files);
      platform::contacts::Found found;
      found.people = {{"Anna Berg", "anna@x.org"}, {"", "bo@y.org"}};
      found.skipped = 2;
      return found;
    };
    return env;
  }
  std::vector<std::vector<std::string>> reads;
};

TEST_F(AddressBookLoad, SwitchMissingHandsAnEmptyListAndReadsNothing) {
  auto& core = start(std::make_shared<BookCore>());
  EXPECT_EQ(core.handed, std::vector<People>{People{}});
  EXPECT_TRUE(reads.empty());
}

TEST_F(AddressBookLoad, SwitchOnReadsTheChosenFilesInTheBackgroundThenHandsThePeopleOver) {
  defaults.set(AddressBook::kSwitch, true);
  defaults.set(AddressBook::kFiles, std::vector<std::string>{"/a.vcf", "/b.vcf"});
  auto& core = start(std::make_shared<BookCore>());
  EXPECT_EQ(reads, (std::vector<std::vector<std::string>>{{"/a.vcf", "/b.vcf"}}));
  EXPECT_EQ(core.handed,
            std::vector<People>{(People{{"Anna Berg", "anna@x.org"}, {"", "bo@y.org"}})});
  EXPECT_EQ(model().composer().addressBook().lastRead().skipped, 2u);
}

TEST_F(AddressBookLoad, SwitchOffHandsAnEmptyListAtOnceAndALateReadIsDropped) {
  defaults.set(AddressBook::kSwitch, true);
  auto& core = start(std::make_shared<BookCore>());
  core.handed.clear();

  // A read starts, and the switch goes off before it ends.
  model().composer().loadAddressBook();
  defaults.set(AddressBook::kSwitch, false);
  model().composer().loadAddressBook();
  EXPECT_EQ(core.handed, std::vector<People>{People{}});  // at once, before any read ends
  time.runUntilIdle();
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_EQ(core.handed, std::vector<People>{People{}});
}

TEST_F(AddressBookLoad, ACoreThatThrowsDoesNotStopStartUp) {
  // QuietCore does not fake the hand-over: it throws, as a broken bridge would.
  start();
  EXPECT_NE(model_, nullptr);
}

}  // namespace
}  // namespace vorel::app
