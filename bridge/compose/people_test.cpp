// Address suggestions on a Core over a data folder of the test's own: ranking by sent mail,
// recipients left out, forgetting, and the address book turned on and off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/testing/test_core.h"

namespace vorel::bridge {
namespace {

class BridgePeople : public fixture::CoreFixture {
 protected:
  void SetUp() override {
    sql(fixture::kAccounts);
    // Mail sent from account 1: Anna three times, Andy once; from account 2: Andrew twice.
    sql("INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 2);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, to_addrs) "
        "VALUES (1, 1, 'a', 1, strftime('%s'), 'me@example.org', 'Anna Berg <anna@x.test>'),"
        "(2, 1, 'b', 1, strftime('%s'), 'me@example.org', 'anna@x.test, Andy <andy@x.test>'),"
        "(3, 1, 'c', 1, strftime('%s'), 'me@example.org', 'anna@x.test'),"
        "(4, 2, 'd', 2, strftime('%s'), 'work@example.org', 'Andrew <andrew@x.test>'),"
        "(5, 2, 'e', 2, strftime('%s'), 'work@example.org', 'andrew@x.test');");
  }

  std::vector<std::string> addresses(std::string typed, std::optional<int64_t> account = {},
                                     std::string recipients = "") {
    auto got = core_->suggest_addresses(typed, account, recipients);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& p : *got) out.push_back(p.address);
    return out;
  }
};

TEST_F(BridgePeople, RankedLeftOutAndForgotten) {
  using V = std::vector<std::string>;
  EXPECT_EQ(addresses("an"), (V{"anna@x.test", "andrew@x.test", "andy@x.test"}));
  // Mail from account 2 counts for more when writing from it.
  EXPECT_EQ(addresses("an", 2), (V{"andrew@x.test", "anna@x.test", "andy@x.test"}));
  EXPECT_EQ(addresses("an", std::nullopt, "Bo <bo@x.test>, ANNA@X.TEST"),
            (V{"andrew@x.test", "andy@x.test"}));
  EXPECT_EQ(addresses("   "), V{});
  auto named = core_->suggest_addresses("berg", std::nullopt, "");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (std::vector<PersonInfo>{{"Anna Berg", "anna@x.test"}}));

  ASSERT_TRUE(core_->forget_address(" anna@x.test "));
  EXPECT_EQ(addresses("an"), (V{"andrew@x.test", "andy@x.test"}));
}

TEST_F(BridgePeople, AddressBookOnAndOff) {
  using V = std::vector<std::string>;
  core_->set_address_book({{"Zed Book", "zed@book.test"}, {"Anna B", "anna@x.test"}});
  EXPECT_EQ(addresses("zed"), V{"zed@book.test"});

  // Off: the next request still answers from the index it has and rebuilds behind it.
  core_->set_address_book({});
  EXPECT_EQ(addresses("zed"), V{"zed@book.test"});
  core_->wait_for_people();
  EXPECT_EQ(addresses("zed"), V{});

  // On again, and a forgotten address stays out of it.
  ASSERT_TRUE(core_->forget_address("zed@book.test"));
  core_->set_address_book({{"Zed Book", "zed@book.test"}, {"Yan", "yan@book.test"}});
  EXPECT_EQ(addresses("zed"), V{});
  EXPECT_EQ(addresses("yan"), V{"yan@book.test"});
}

TEST_F(BridgePeople, NeverMoreThanSix) {
  std::string to;
  for (int i = 0; i < 9; ++i) to += "sam" + std::to_string(i) + "@x.test, ";
  sql("INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, to_addrs) "
      "VALUES (9, 1, 'z', 1, strftime('%s'), 'me@example.org', '" +
      to + "')");
  EXPECT_EQ(addresses("sam").size(), 6u);
}

}  // namespace
}  // namespace vorel::bridge
