// Tests for synthetic mail: the vocabulary, the draws, reproducible bodies (checked against values
// worked out independently from the generator's definition) and raw messages read from a store.
#include "core/content/synth/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/data/store/db/store.h"
#include "core/data/store/mail/messages.h"
#include "tests/support/temp_dir.h"

namespace vorel::synth {
namespace {

// 64-bit FNV-1a, which lets one number stand for every byte of a long body. Reading the bytes as
// unsigned keeps values above 0x7f from being sign-extended before the xor.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

TEST(SynthWords, BaseThirtySyllablesLeastSignificantFirst) {
  struct Case {
    uint64_t i;
    const char* want;
  };
  // The cases sit where the digit count changes: 28 is the last word of one syllable, 29 the first
  // of two, and 899 (n = 900, digits 0, 0, 1) the first of three. The largest i wraps to n = 0 and
  // still gives one syllable.
  const Case cases[] = {
      {0, "lo"},
      {8, "zu"},
      {9, "bra"},
      {28, "ol"},
      {29, "kalo"},
      {30, "lolo"},
      {899,
       "kaka"
       "lo"},
      {UINT64_MAX, "ka"},
  };
  for (const auto& c : cases) EXPECT_EQ(word(c.i), c.want) << c.i;
}

TEST(SynthCorpus, VocabularyAndZipfWeights) {
  const Corpus& corpus = Corpus::of_thread();
  ASSERT_EQ(corpus.vocabulary().size(), kVocabularySize);
  ASSERT_EQ(corpus.cumulative().size(), kVocabularySize);
  EXPECT_EQ(corpus.vocabulary()[0], "lo");
  EXPECT_EQ(corpus.vocabulary()[79'999], word(79'999));
  EXPECT_DOUBLE_EQ(corpus.cumulative()[0], 1.0);
  EXPECT_DOUBLE_EQ(corpus.cumulative()[1], 1.0 + std::pow(2.0, -1.05));
  // The total is compared with a small tolerance because it is a sum of 80,000 rounded terms.
  EXPECT_NEAR(corpus.cumulative().back(), 9.207835884086222, 1e-12);
  EXPECT_TRUE(std::is_sorted(corpus.cumulative().begin(), corpus.cumulative().end()));
  EXPECT_EQ(&corpus, &Corpus::of_thread());  // built once per thread
}

TEST(SynthCorpus, DrawsFollowTheWeights) {
  // The most frequent word is "lo", drawn with probability 1 / total weight (about 0.1086).
  const Corpus& corpus = Corpus::of_thread();
  // A fixed start state makes the draws, and so the result, the same on every run. With 20,000
  // draws the share's standard deviation is about 0.0022, so the tolerance of 0.01 below leaves
  // more than four of them.
  uint64_t state = 12345;
  std::string text = corpus.words(state, 20'000);
  std::size_t lo = 0, all = 0;
  // Splits at both separators that words() writes. The last word has none after it, so its end is
  // the text's size, and start then moves past the size and ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    ++all;
    if (text.compare(start, end - start, "lo") == 0) ++lo;
    start = end + 1;
  }
  ASSERT_EQ(all, 20'000u);
  double share = static_cast<double>(lo) / all;
  EXPECT_NEAR(share, 1.0 / corpus.cumulative().back(), 0.01);
  uint64_t empty_state = 7;
  EXPECT_EQ(corpus.words(empty_state, 0), "");
  // Asking for no words must not use up a step, or the draws after it would shift.
  EXPECT_EQ(empty_state, 7u);
}

TEST(SynthRandom, SplitMixSteps) {
  // The first outputs of SplitMix64 from state 0, as published with the generator.
  uint64_t state = 0;
  EXPECT_EQ(next_random(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(next_random(state), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(next_random(state), 0x06C45D188009454FULL);
  // The product is 0 for number 0, so only the xor constant remains.
  EXPECT_EQ(seed(0), 0x5EEDu);
  EXPECT_EQ(seed(1), 0xA24BAED4963EE407ULL ^ 0x5EEDULL);
  for (uint64_t s = 0; s < 1000; ++s) {
    // These states lie one generator increment apart, so the loop checks the first 1000 outputs of
    // the stream that starts at state 0.
    uint64_t st = s * 0x9E3779B97F4A7C15ULL;
    double u = uniform(st);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(SynthBody, KnownBodies) {
  struct Case {
    uint64_t number;
    std::size_t words;
    std::size_t bytes;
    uint64_t hash;
  };
  // Changing the syllables, the constants or the order of the draws breaks these values. Messages
  // store only their number, so such a change would also alter the text of mail already stored.
  const Case cases[] = {
      {42, 261, 1473, 0x73771fbae000eb58ULL},
      {7, 295, 1665, 0x29cf6c161ee2f57eULL},
      {UINT64_MAX, 59, 301, 0xe5bacf44b47a69fdULL},
  };
  for (const auto& c : cases) {
    std::string body = body_text(c.number);
    EXPECT_EQ(body.size(), c.bytes) << c.number;
    EXPECT_EQ(fnv1a(body), c.hash) << c.number;
    // Separators are numbered from 1 to words - 1, and those divisible by 14 are line feeds: 261
    // words have 260 separators, 18 of them line feeds.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), (c.words - 1) / kWordsPerLine);
    EXPECT_EQ(
        std::count(body.begin(), body.end(), ' ') + std::count(body.begin(), body.end(), '\n'),
        static_cast<std::ptrdiff_t>(c.words - 1));
  }
  // Spelled out to show the layout: three full lines of 14 words and a last one with the 43rd
  // word, without a line feed at the end.
  EXPECT_EQ(body_text(0),
            "an qualo lo el ne lo vinplizu te qua ar mi ne xiest trecle\n"
            "zuanstolo lo xi olorlo bravinmi estlo xiplisto kavo lo isxi neelionmi mi pli mi\n"
            "clean ollogla arne lo ne ar fro sa lo bra est lo ru mi\n"
            "cle");
  // Six words on one line, short enough for the raw message tests below to quote in full.
  EXPECT_EQ(body_text(840), "glaent olenttelo umentent umdri orte mi");
}

TEST(SynthBody, WordCountsAreClamped) {
  struct Case {
    uint64_t number;
    std::size_t count;  // unclamped: 4.25 and 3376.5
  };
  // These two numbers were chosen because their draws fall outside the range: 4.25 is raised to 5
  // and 3376.5 is cut to 3000.
  for (auto c : {Case{12241, kMinWords}, Case{36519, kMaxWords}}) {
    uint64_t state = seed(c.number);
    EXPECT_EQ(word_count(state), c.count) << c.number;
  }
  // Calls only word_count, without building any text, which keeps a sweep over 50,000 numbers
  // cheap.
  for (uint64_t n = 0; n < 50'000; ++n) {
    uint64_t state = seed(n);
    std::size_t count = word_count(state);
    ASSERT_GE(count, kMinWords) << n;
    ASSERT_LE(count, kMaxWords) << n;
  }
  std::string longest = body_text(36519);
  // 2999 separators hold 214 line feeds. The limits are written as literals, so changing the
  // constants in the header shows up here.
  EXPECT_EQ(std::count(longest.begin(), longest.end(), '\n'), (3000 - 1) / 14);
}

TEST(SynthBody, SameOnEveryThread) {
  const std::string here = body_text(42);
  EXPECT_EQ(body_text(42), here);
  std::string there;
  // The new thread builds its own corpus, so this compares two separately built vocabularies. The
  // join comes before `there` is read, so the two threads never touch it at once.
  std::thread([&] { there = body_text(42); }).join();
  EXPECT_EQ(there, here);
  EXPECT_NE(body_text(43), here);
}

TEST(SynthBlobNames, PrefixAndNumber) {
  EXPECT_EQ(blob_name(42), "synth:42");
  struct Case {
    const char* blob;
    std::optional<uint64_t> number;
  };
  // The values around the 64-bit limit show that overflow gives 0 and does not wrap. A malformed
  // number still counts as synthetic, while a missing colon or a capital in the prefix makes the
  // name an ordinary blob name.
  const Case cases[] = {
      {"synth:42", 42},
      {"synth:18446744073709551615", UINT64_MAX},
      {"synth:18446744073709551616", 0},  // out of range
      {"synth:abc", 0},
      {"synth:", 0},
      {"synth:-1", 0},
      {"synth:1x", 0},
      {"synth", std::nullopt},
      {"Synth:1", std::nullopt},
      {"ab12cd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_number(c.blob), c.number) << c.blob;
}

class SynthRawTest : public ::testing::Test {
 protected:
  // One message stored as a sync would store it, with a synthetic body name.
  model::MessageId insert(std::string from_name, std::string from_addr, std::string to,
                          std::string subject) {
    auto r = store.write([&](store::Connection& c) -> Result<model::MessageId> {
      // OR IGNORE lets a test call insert() more than once: the account and the mailbox are made
      // by the first call and kept by later ones.
      VOREL_TRY(c.execute_batch(
          "INSERT OR IGNORE INTO account (id, kind, address, username, secret_ref, created) "
          "VALUES (1, 'imap', 'me@example.com', 'me', 'r1', 0);"
          "INSERT OR IGNORE INTO mailbox (id, account_id, remote_id, name, role) VALUES "
          "(1, 1, 'INBOX', 'Inbox', 'inbox');"));
      model::NewMessage m;
      m.account_id = model::AccountId{1};
      m.mailbox_id = model::MailboxId{1};
      // The counter gives each message of a test its own remote id and uid, starting with "r1" and
      // 1.
      m.remote_id = "r" + std::to_string(++remote_);
      m.uid = static_cast<uint32_t>(remote_);
      m.date = 1'700'000'000;
      m.envelope.from_name = std::move(from_name);
      m.envelope.from_addr = std::move(from_addr);
      m.envelope.to_addrs = std::move(to);
      m.envelope.subject = std::move(subject);
      model::BodyInfo body;
      // raw_message takes its number as an argument and does not read this name, so a test may ask
      // for another body, such as number 0, for the same row.
      body.blob = blob_name(840);
      m.body = body;
      VOREL_ASSIGN(auto inserted, store::messages::insert_message(c, m));
      return inserted.id;
    });
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }

  // Wraps the call in a store read, as raw_message requires.
  Result<std::string> raw(model::MessageId id, uint64_t number) {
    return store.read([&](store::Connection& c) { return raw_message(c, id, number); });
  }

  // Declared before the store, which opens its file in this folder; members are destroyed in
  // reverse order, so the store goes first.
  vorel::testing::TempDir dir;
  store::Store store = store::Store::open(dir.path() / "vorel.sqlite").value();
  int remote_ = 0;
};

TEST_F(SynthRawTest, HeadersAsStoredAndCrlfBody) {
  auto id = insert("Zoë Ångström", "zoe@example.com", "me@example.com, Bob <bob@example.com>",
                   "Grüße zum Jahresende");
  auto text = raw(id, 840);
  ASSERT_TRUE(text) << text.error().text();
  // The names and the subject appear as the UTF-8 bytes that were stored, without MIME encoding.
  // The body's last CRLF is added by raw_message, as body_text ends without a line feed.
  EXPECT_EQ(*text,
            "From: Zoë Ångström <zoe@example.com>\r\n"
            "To: me@example.com, Bob <bob@example.com>\r\n"
            "Subject: Grüße zum Jahresende\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "glaent olenttelo umentent umdri orte mi\r\n");

  auto longer = raw(id, 0);
  ASSERT_TRUE(longer);
  // Body 0 has several lines, so it shows the line feeds inside the body turned into CRLF, which
  // the one-line body 840 cannot.
  EXPECT_TRUE(
      longer->ends_with("\r\nclean ollogla arne lo ne ar fro sa lo bra est lo ru mi\r\n"
                        "cle\r\n"));
  EXPECT_EQ(longer->find("\n\n"), std::string::npos);
  EXPECT_EQ(raw(id, 0), longer);
}

TEST_F(SynthRawTest, LineBreaksInStoredHeadersCannotForgeHeaders) {
  auto id = insert("Eve\r\nBcc: x@example.com", "eve@example.com", "me@example.com",
                   "Hi\n\nContent-Type: text/html");
  auto text = raw(id, 840);
  ASSERT_TRUE(text) << text.error().text();
  // Each CR or LF became one blank, hence the double blanks. The injected "Bcc:" and
  // "Content-Type:" stay inside the values of From and Subject, and the only real Content-Type is
  // the generated one.
  EXPECT_EQ(*text,
            "From: Eve  Bcc: x@example.com <eve@example.com>\r\n"
            "To: me@example.com\r\n"
            "Subject: Hi  Content-Type: text/html\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "glaent olenttelo umentent umdri orte mi\r\n");
}

TEST_F(SynthRawTest, MissingMessageIsAnError) {
  // A stored message makes sure that the error comes from the unknown id and not from an empty
  // table.
  insert("Ann", "ann@example.com", "me@example.com", "Hello");
  auto text = raw(model::MessageId{999}, 1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), Error::database("query returned no rows"));
}

}  // namespace
}  // namespace vorel::synth
