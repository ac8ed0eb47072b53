// vCard files as phones, mail programs and address books write them, and as nobody should: each
// case is one text and the people (and the count of unreadable values) it must give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/contacts/contacts.h"
#include "platform/contacts/print_test.h"
#include "tests/support/temp_dir.h"

namespace vorel::platform::contacts {
namespace {

using People = std::vector<Person>;

}  // namespace

namespace {
using namespace std::string_literals;

// One row of the table below. The people are compared in order and one by one, so a card with two
// addresses needs two entries with the same name.
struct Case {
  const char* what;
  // A std::string rather than a char pointer, because one case holds NUL bytes and a pointer would
  // end the text at the first of them.
  std::string text;
  People people;
  // Counts values, not cards: a single card with a bad name and a bad address gives 2. Rows that
  // leave it out expect 0.
  std::size_t skipped = 0;
};

// The body must end in its own line break, since END:VCARD is glued straight onto it. Cases that
// need LF endings, another version or a missing END spell out their whole text instead.
std::string card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

// The expected names show the order of sources: "N:Berg;Anna;;Dr.;" gives "Anna Berg" without the
// title, and with an empty N the ORG "Shop Ltd" wins over the FN "Shop". PREF marks do not reorder
// addresses; they stay as the card lists them.
TEST(ContactsVcard, RealWorldShapes) {
  // 10,485,760 letters that are valid both as base64 and as text, so in the photo and name cases
  // only the length can matter. The photo adds nothing to the skipped count, the name adds 1.
  const std::string big(10u << 20, 'A');
  // The byte-order mark is a literal of its own because the B of BEGIN is a hex digit and would be
  // read as part of the last \x escape.
  const std::vector<Case> cases = {
      {"vCard 3.0 from a desktop address book: N's names, not FN's, and the card's order",
       card("N:Berg;Anna;;Dr.;\r\nFN:Dr. Anna Berg\r\nORG:Acme;\r\n"
            "item1.EMAIL;type=INTERNET;type=HOME:anna@home.org\r\n"
            "EMAIL;type=INTERNET;type=WORK;type=pref:anna@acme.org\r\nTEL:+1 555\r\n"),
       {{"Anna Berg", "anna@home.org"}, {"Anna Berg", "anna@acme.org"}}},
      {"vCard 4.0 with PREF numbers and a quoted TYPE list, no N",
       "BEGIN:VCARD\nVERSION:4.0\nFN:Bo Li\nEMAIL;TYPE=\"work,voice\";PREF=2:bo@work.org\n"
       "EMAIL;PREF=1:bo@li.org\nEMAIL:bo@old.org\nEND:VCARD\n",
       {{"Bo Li", "bo@work.org"}, {"Bo Li", "bo@li.org"}, {"Bo Li", "bo@old.org"}}},
      {"vCard 2.1 from a phone: quoted-printable Latin-1 with a soft line break",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Fran=E7ois;"
       "Ren=\r\n"
       "=E9\r\nEMAIL;INTERNET:rene@x.fr\r\nEMAIL;INTERNET;PREF:rene@pref.fr\r\nEND:VCARD\r\n",
       {{"Ren\xC3\xA9 Fran\xC3\xA7ois", "rene@x.fr"},
        {"Ren\xC3\xA9 Fran\xC3\xA7ois", "rene@pref.fr"}}},
      {"folded lines, escapes and lower-case names",
       card("fn:Doe\\, \r\n Jane\r\nemail;type=internet:jane@ex\r\n\tample.org\r\n"),
       {{"Doe, Jane", "jane@example.org"}}},
      {"names from N, then ORG, then none",
       card("N:Curie;;;;\r\nEMAIL:marie@x.org\r\n") +
           card("ORG:Acme Inc.;Sales\r\nEMAIL:info@acme.org\r\n") + card("EMAIL:nobody@x.org\r\n") +
           card("N:;Ada;;;\r\nEMAIL:ada@x.org\r\n") +
           card("N:;;;;\r\nFN:Shop\r\nORG:Shop Ltd\r\nEMAIL:shop@x.org\r\n") +
           card("N:;;;;\r\nFN:Only Fn\r\nEMAIL:fn@x.org\r\n"),
       {{"Curie", "marie@x.org"},
        {"Acme Inc.", "info@acme.org"},
        {"", "nobody@x.org"},
        {"Ada", "ada@x.org"},
        {"Shop Ltd", "shop@x.org"},
        {"Only Fn", "fn@x.org"}}},
      {"a card without EMAIL adds nobody", card("FN:Phone Only\r\nTEL:123\r\n"), {}},
      {"a byte-order mark, LF endings and a file cut short",
       "\xEF\xBB\xBF"
       "BEGIN:VCARD\nFN:Cut\nEMAIL:cut@x.org\n",
       {{"Cut", "cut@x.org"}}},
      {"a nested 2.1 agent card lends its address to nobody",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Boss\r\nAGENT:\r\nBEGIN:VCARD\r\nFN:Agent\r\n"
       "EMAIL:agent@x.org\r\nEND:VCARD\r\nEMAIL:boss@x.org\r\nEND:VCARD\r\n",
       {{"Boss", "boss@x.org"}}},
      {"a 10 MB photo is walked past",
       card("FN:Pic\r\nPHOTO;ENCODING=b:" + big + "\r\nEMAIL:pic@x.org\r\n"),
       {{"Pic", "pic@x.org"}}},
      {"a 10 MB name is skipped and counted",
       card("N:Long;Name;;;\r\nFN:" + big + "\r\nEMAIL:long@x.org\r\n"),
       {{"Name Long", "long@x.org"}},
       1},
      {"a 10 MB address folded over many lines is skipped and counted",
       card("FN:Fold\r\nEMAIL:a" +
            [&] {
              std::string s;
              // Each round adds a line break, the folding space and 500 letters, 10,000,000
              // letters in the end. Every single line stays near 500 bytes, so a limit on line
              // length alone would not catch this value; it has to hold for the joined one.
              for (int i = 0; i < 20000; ++i) s += "\r\n " + std::string(500, 'b');
              return s;
            }() +
            "@x.org\r\nEMAIL:fold@x.org\r\n"),
       {{"Fold", "fold@x.org"}},
       1},
      {"NUL bytes in a name and in an address",
       card("FN:Nul\0Name\r\nORG:Org\r\nEMAIL:nul@x.org\r\nEMAIL:bad\0@x.org\r\n"s),
       {{"Org", "nul@x.org"}},
       2},
      {"invalid UTF-8 in a name and in an address",
       card("FN:Bad \xC3\x28 Name\r\nEMAIL:ok@x.org\r\nEMAIL:b\xFF@x.org\r\n"),
       {{"", "ok@x.org"}},
       2},
      {"values that are no address",
       card("FN:Odd\r\nEMAIL:not-an-address\r\nEMAIL:two words@x.org\r\n"
            "EMAIL:\r\nEMAIL:fine@x.org\r\n"),
       {{"Odd", "fine@x.org"}},
       2},
      {"an unknown charset is unreadable",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=X-NOPE:Who\r\nEMAIL:who@x.org\r\nEND:VCARD\r\n",
       {{"", "who@x.org"}},
       1},
      {"lines outside any card and no cards at all", "EMAIL:stray@x.org\r\nhello\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = parseVcards(c.text);
    EXPECT_EQ(found.people, c.people);
    EXPECT_EQ(found.skipped, c.skipped);
    // Unreadable values inside a text show up in the count alone, so this holds even for the rows
    // that expect skipped values.
    EXPECT_TRUE(found.problems.empty());
  }
}

// Each card carries one address, so the limit is seen to count across cards and to keep the first
// people in the text.
TEST(ContactsVcard, PeopleAreBounded) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += card("EMAIL:p" + std::to_string(i) + "@x.org\r\n");
  Limits limits;
  limits.maxPeople = 7;
  const auto found = parseVcards(text, limits);
  // Stops the test here on a wrong size, as back() on an empty list is undefined.
  ASSERT_EQ(found.people.size(), 7u);
  EXPECT_EQ(found.people.back().address, "p6@x.org");
}

TEST(ContactsVcard, FilesThatCannotBeReadAreProblemsNotFailures) {
  vorel::testing::TempDir dir;
  const auto good = (dir / "good.vcf").string();
  const auto huge = (dir / "huge.vcf").string();
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the file is read.
  std::ofstream(good, std::ios::binary) << card("FN:Good\r\nEMAIL:good@x.org\r\n");
  std::ofstream(huge, std::ios::binary) << std::string(2u << 20, ' ');
  Limits limits;
  // Lowered to 1,048,576 bytes so that the 2,097,152 spaces above are already too many; the
  // expected message names this limit as 1 MB.
  limits.maxFileBytes = 1u << 20;

  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(readVcardFile(good, limits).people, (People{{"Good", "good@x.org"}}));
  // Each text is looked for inside the problem, not compared with the whole of it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {huge, "is larger than 1 MB and was not read."},
      {(dir / "missing.vcf").string(), "No such file or directory"},
      {dir.path().string(), "is not a file."},
  };
  for (const auto& [path, text] : bad) {
    SCOPED_TRACE(path);
    const auto found = readVcardFile(path, limits);
    EXPECT_TRUE(found.people.empty());
    ASSERT_EQ(found.problems.size(), 1u);
    EXPECT_NE(found.problems[0].find(text), std::string::npos) << found.problems[0];
  }

  // The good file still counts when another cannot be read; no Evolution on a dead bus.
  const auto all =
      readDesktop({huge, good}, EvolutionBus{"unix:path=" + (dir / "none").string()}, limits);
  // The unreadable file comes first in the list, so stopping at the first problem would lose this
  // person.
  EXPECT_EQ(all.people, (People{{"Good", "good@x.org"}}));
  // The one problem is the oversized file; the bus address that leads nowhere adds none.
  EXPECT_EQ(all.problems.size(), 1u);
}

}  // namespace
}  // namespace vorel::platform::contacts
