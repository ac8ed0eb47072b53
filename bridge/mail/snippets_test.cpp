// Snippets and the signature swap on a Core over a data folder of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/testing/test_core.h"

namespace vorel::bridge {
namespace {

class BridgeSnippets : public fixture::CoreFixture {
 protected:
  void SetUp() override { sql(fixture::kAccounts); }
};

TEST_F(BridgeSnippets, SavedListedAndDeleted) {
  auto b = core_->save_snippet({0, "  bye ", "Cheers,\n  {first name} "});
  auto a = core_->save_snippet({0, "Away", "Out"});
  auto a2 = core_->save_snippet({0, "Away", "Back"});
  ASSERT_TRUE(b && a && a2);
  EXPECT_NE(*a, *a2);
  EXPECT_EQ(core_->save_snippet({*a2, "Away", "Back soon"}), *a2);
  EXPECT_EQ(core_->save_snippet({9999, "Ghost", "x"}), 9999);  // no row: nothing stored
  ASSERT_TRUE(core_->delete_snippet(*a));
  ASSERT_TRUE(core_->delete_snippet(12345));
  auto listed = core_->snippets();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<SnippetInfo>{{*a2, "Away", "Back soon"},
                                               {*b, "bye", "Cheers,\n  {first name} "}}));
}

TEST_F(BridgeSnippets, ExpandedForTheFirstRecipient) {
  const std::string body = "Hi {first name} ({first_name}), {name} <{email}>";
  struct Case {
    std::string to;
    std::string want;
  };
  const Case cases[] = {
      {"Ann Lee <ann@x.test>, Bo <bo@x.test>", "Hi Ann (Ann), Ann Lee <ann@x.test>"},
      {"\"Sam *The* Man\" <sam_m@x.test>", R"(Hi Sam (Sam), Sam \*The\* Man <sam\_m@x.test>)"},
      {"ann@x.test", "Hi  (),  <ann@x.test>"},
      {"", "Hi  (),  <>"},
  };
  for (const Case& c : cases) EXPECT_EQ(core_->expand_snippet(body, c.to), c.want) << c.to;
}

TEST_F(BridgeSnippets, SignatureSwappedBetweenAccounts) {
  const std::string with = "Hello\n\nAnn\nExample Ltd\n\nOn Monday Bo wrote:\n> hi";
  struct Case {
    std::string body;
    std::optional<int64_t> from, to;
    std::string want;
  };
  const Case cases[] = {
      {with, 1, 2, "Hello\n\nOn Monday Bo wrote:\n> hi"},
      {"Hello\n\nOn Monday Bo wrote:\n> hi", 2, 1, with},
      {with, std::nullopt, std::nullopt, with},
      {"Hello\n\nAnn (edited)", 1, 2, "Hello\n\nAnn (edited)"},
  };
  for (const Case& c : cases) {
    auto got = core_->swap_signature(c.body, c.from, c.to);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  auto unknown = core_->swap_signature(with, 1, 77);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (CoreError{CoreError::NotFound{"not found: account 77"}}));
}

}  // namespace
}  // namespace vorel::bridge
