// Tests of the list preview rule.
#include "core/base/text/snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::text {
namespace {

TEST(TextSnippet, PreviewRule) {
  std::string long_word(250, 'w');
  std::string many;
  for (int i = 0; i < 100; ++i) many += "word" + std::to_string(i) + " ";
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"> quoted\n\n>> more\n  First real line\r\nsecond", "First real line second"},
      {"Thanks!\nOn Mon, Ann <a@x> wrote:\n> old", "Thanks!"},
      {"Thanks!\non Mon, Ann wrote:\nmore", "Thanks! on Mon, Ann wrote: more"},
      {"a \t b\n\n c\u3000d", "a b c d"},
      {long_word + " short", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text), c.want) << c.text;
  std::string s = snippet(many);
  EXPECT_LE(s.size(), kMaxSnippet);
  EXPECT_GE(s.size(), kMaxSnippet - 8);
  EXPECT_TRUE(s.starts_with("word0 word1 "));
}

}  // namespace
}  // namespace vorel::text
