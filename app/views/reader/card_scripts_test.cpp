// The invitation card scripts: their arguments go in as JSON, whatever a note holds, and the
// frame answer is taken only as four numbers.
#include "app/views/reader/card_scripts.h"

#include <gtest/gtest.h>

namespace vorel::views {
namespace {

// The note tries to close its string and the call. Its quote must arrive escaped and the rest as
// plain characters, with the outer spaces and the line break gone.
TEST(CardScripts, ArgumentsGoInAsJsonAndTheNoteIsTrimmed) {
  const QString reflect = reflectScript(42, client::InvitationAnswer::maybe, true,
                                        app::AnswerChoices{"  \"});alert(1)//\n", true, true},
                                        std::string("Thu 5 Nov"));
  EXPECT_TRUE(reflect.startsWith("(function(id, chosen, sending, quiet, note, only, day) {\n"));
  EXPECT_TRUE(reflect.endsWith(
      "})(...[\"42\",\"maybe\",true,true,\"\\\"});alert(1)//\",true,\"Thu 5 Nov\"])"))
      << reflect.toStdString();
  // Nothing chosen yet: the missing answer, note and day keep their places in the list as empty
  // strings.
  const QString idle = reflectScript(7, std::nullopt, false, app::AnswerChoices{}, std::nullopt);
  EXPECT_TRUE(idle.endsWith("})(...[\"7\",\"\",false,false,\"\",false,\"\"])"))
      << idle.toStdString();
  EXPECT_TRUE(sendingScript(9, false).endsWith("})(...[\"9\",false])"));
  EXPECT_TRUE(frameScript(9, ".vorel-add").contains("(function(id, selector) {\n"));
}

// Covers a right answer, one number too few, a string that would convert to a number, no value at
// all, and a number that is no list.
TEST(CardScripts, AFrameIsFourNumbersOrNothing) {
  EXPECT_EQ(frameOf(QVariantList{1.0, 2.0, 30.5, 18.0}), QRectF(1, 2, 30.5, 18));
  EXPECT_EQ(frameOf(QVariantList{1.0, 2.0, 3.0}), std::nullopt);
  EXPECT_EQ(frameOf(QVariantList{1.0, 2.0, 3.0, QString("4")}), std::nullopt);
  EXPECT_EQ(frameOf(QVariant()), std::nullopt);
  EXPECT_EQ(frameOf(QVariant(5.0)), std::nullopt);
}

}  // namespace
}  // namespace vorel::views
