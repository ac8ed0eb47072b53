// Thread text for prompts, summary answers, language guessing and the drafting prompt.
#include "core/engine/ai/tasks.h"

#include <gtest/gtest.h>

namespace vorel::ai::tasks {
namespace {

// Each case names the rule it checks, and EXPECT_EQ prints that name on failure, so a broken rule
// can be found without counting rows.
TEST(AiMessageText, KeepsOnlyTheWritersOwnWords) {
  struct Case {
    std::string_view what;
    std::string body;
    std::string text;
  };
  // At 7000 bytes this is longer than kMessageTextLimit by itself, so the last check below is
  // certain to reach the size cut.
  const std::string long_body(7000, 'a');
  // Several rows pair a rule with its limit. "From:" starts a quoted block when "Sent:" follows
  // but stays as text before "Hello". "Op ... schreef" cuts with a capital O and stays in lower
  // case. "-- " with its trailing space starts a signature, while a bare "--" is kept as the
  // writer's own line.
  const Case cases[] = {
      {"reply header",
       "Sure, Tuesday works.\n\nOn Mon, 7 Dec 2026 at 10:00, Anna wrote:\n> Tuesday?\n",
       "Sure, Tuesday works."},
      {"header over two lines", "Yes.\nOn Mon, 7 Dec 2026 at 10:00, Anna\nSmith wrote:\n> q\n",
       "Yes."},
      {"outlook block", "Fine.\nFrom: Anna\nSent: Monday\nquoted", "Fine."},
      {"from without sent", "From: the team\nHello", "From: the team\nHello"},
      {"dutch", "Prima.\nOp 7 dec. 2026 om 10:00 schreef Anna:\n> x", "Prima."},
      {"french",
       "Bien.\nLe 7 d\xc3\xa9"
       "c. 2026 \xc3\xa0 10:00, Anna a \xc3\xa9"
       "crit :\n> x",
       "Bien."},
      {"lower-case op stays", "op 7 dec schreef Anna:\nrest", "op 7 dec schreef Anna:\nrest"},
      {"two hyphens stay", "a\n--\nb", "a\n--\nb"},
      {"signature ends", "a\n-- \nAnna", "a"},
      {"quotes leave one blank", "a\n\n> q\n\n> q\n\nb", "a\n\nb"},
      {"crlf", "a\r\nb\r\n", "a\nb"},
      {"original message", "ok\n-----Original Message-----\nold", "ok"},
      {"underscores", "ok\n" + std::string(32, '_') + "\nold", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.body), c.text) << c.what;
  // The two-byte é would fill bytes 6000 and 6001, over the 6000 limit, so the cut falls back to
  // 5999 rather than split the character. The marker is added after the cut, which makes the
  // result 6005 bytes long.
  const std::string cut = clean_text(std::string(5999, 'a') + "\xc3\xa9" + long_body);
  EXPECT_EQ(cut, std::string(5999, 'a') + " [\xe2\x80\xa6]");
}

TEST(AiMessageText, ReadsTheFirstTextBodyOfARawMessage) {
  const std::string raw =
      "From: a@example.test\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Hello\r\n\r\n> quoted\r\n";
  // The header block is parsed away first, then the body gets the same cleaning as in clean_text:
  // the quoted line and the blank line before it go.
  EXPECT_EQ(message_text(raw), "Hello");
  // An empty source gives an empty text, not an error.
  EXPECT_EQ(message_text(""), "");
}

// The sender address and the date are the same for each message, so expected transcripts can be
// written out in full and their order cannot come from the date.
Message message(int64_t id, std::string name, std::string text, std::string to = "",
                std::string cc = "") {
  Message m;
  m.row.id = model::MessageId{id};
  m.row.from_name = std::move(name);
  m.row.from_addr = "a@example.test";
  m.row.to_addrs = std::move(to);
  m.row.cc_addrs = std::move(cc);
  m.row.date = 1'796'461'620;  // 5 Dec 2026, 09:07 UTC
  m.text = std::move(text);
  return m;
}

TEST(AiTranscript, KeepsTheNewestAndNotesWhatIsLeftOut) {
  const std::vector<Message> two = {message(1, "Anna", "hi", "b@example.test"),
                                    message(2, "", "yes", "", "c@example.test")};
  // The second message has no name, so its address stands without angle brackets. An empty To or
  // Cc leaves out its whole line.
  EXPECT_EQ(transcript(two, 10000),
            "From: Anna <a@example.test>\nTo: b@example.test\nDate: 5 Dec 2026, 09:07\n\nhi\n"
            "\n---\n\n"
            "From: a@example.test\nCc: c@example.test\nDate: 5 Dec 2026, 09:07\n\nyes\n");
  const std::string big(20000, 'x');
  const std::vector<Message> three = {message(1, "A", big), message(2, "B", big),
                                      message(3, "C", big)};
  // Two bodies of 20000 bytes do not fit in 26000, so just the newest is kept and the note counts
  // the other two.
  const std::string t = transcript(three, 26000);
  EXPECT_TRUE(t.starts_with("[2 earlier messages left out]\n\n---\n\nFrom: C <"))
      << t.substr(0, 80);
  EXPECT_TRUE(
      transcript(std::span(three).subspan(1), 26000).starts_with("[1 earlier message left out]\n"));
  // The newest message is kept even when it is far over the limit, here 20000 bytes against 10, so
  // a transcript of a thread with messages is not empty.
  EXPECT_TRUE(transcript(std::span(three).subspan(2), 10).starts_with("From: C"));
  EXPECT_EQ(transcript({}, 100), "");
}

TEST(AiSummary, AnswersBecomeDashBullets) {
  // The line before the first bullet is dropped, bold marks are removed, "*" and "•" both become
  // "- ", and a bullet with no words disappears.
  EXPECT_EQ(clean_bullets(
                "Here is the summary:\n* **Lunch** moved to Friday.\n\xe2\x80\xa2 Anna pays\n- \n"),
            "- Lunch moved to Friday.\n- Anna pays");
  // An answer without bullets is kept as trimmed text, so a model that ignores the format still
  // yields a summary.
  EXPECT_EQ(clean_bullets("  No bullets at all.  \n"), "No bullets at all.");
  EXPECT_NE(summary_system("English").find("bullet points in English"), std::string::npos);
  EXPECT_TRUE(update_system("English").starts_with("You keep a summary"));
}

TEST(AiLanguage, StopWordsChooseTheLanguage) {
  struct Case {
    std::string_view text;
    std::optional<std::string> language;
  };
  // One stop word is too little to decide, and two English words against two Dutch ones give none
  // rather than a guess. The last two rows expect contractions, capitals and punctuation not to
  // hide English.
  const Case cases[] = {
      {"Thanks, I will be there with the slides", "English"},
      {"Ik ben er niet, maar bedankt", "Dutch"},
      {"Merci pour le message, je vous appelle", "French"},
      {"Danke f\xc3\xbcr die Nachricht, ich bin auch da", "German"},
      {"Hola, gracias por la nota, est\xc3\xa1 muy bien", "Spanish"},
      {"the", std::nullopt},
      {"the and de het", std::nullopt},
      {"you'll we're", "English"},
      {"You'll see it; the plan", "English"},
  };
  for (const Case& c : cases) EXPECT_EQ(guess_language(c.text), c.language) << c.text;
}

// One compose and one context are changed step by step, so each block depends on the state the one
// before it left behind.
TEST(AiDraft, PromptFollowsRecipientsSignatureAndLanguage) {
  model::Compose compose;
  compose.to = "";
  compose.subject = "Plans";
  DraftContext context{"Anna Smith", "anna@example.test", "", std::nullopt};
  Request r = draft_request(compose, "", context, kRemoteTranscript);
  // With no thread and no notes there is no conversation part, no notes part and no closing line
  // that names a language.
  EXPECT_EQ(r.user, "A new email.\nTo: \nSubject: Plans\n\nWrite the email.");
  EXPECT_NE(r.system.find("on behalf of Anna Smith <anna@example.test>."), std::string::npos);
  EXPECT_NE(r.system.find("Write only the body of the email: a greeting, the message"),
            std::string::npos);
  EXPECT_EQ(r.max_tokens, 700u);

  struct Case {
    std::string to;
    std::string greeting;
  };
  // One or two named recipients are greeted by first name, and three become "everyone". A bare
  // address offers no name. The comma in each expected string matters: without it "a greeting"
  // would also match the rows with names.
  const Case cases[] = {
      {"Bob Jones <bob@example.test>", "a greeting to Bob,"},
      {"Bob <b@x.test>, Carla Diaz <c@x.test>", "a greeting to Bob and Carla,"},
      {"A <a@x.test>, B <b@x.test>, C <c@x.test>", "a greeting to everyone,"},
      {"bob@example.test", "a greeting,"},
  };
  for (const Case& c : cases) {
    compose.to = c.to;
    EXPECT_NE(draft_request(compose, "", context, kRemoteTranscript).system.find(c.greeting),
              std::string::npos)
        << c.to;
  }

  Thread thread{
      "Dinner",
      {message(1, "Joost",
               "Hoi Anna, ik kan niet op vrijdag. Kun jij het zaterdag met de kinderen doen?")}};
  context.thread = thread;
  // The notes are in English but the message to answer is Dutch, and the message decides: the
  // closing word and the last line of the prompt both follow it. The signature is empty, so the
  // model is told to sign, with the first name from "Anna Smith".
  r = draft_request(compose, "say yes, in the evening", context, kRemoteTranscript);
  EXPECT_NE(r.system.find("End with \"Groeten,\" and the name Anna."), std::string::npos);
  EXPECT_TRUE(r.user.ends_with("\n\nWrite the whole email in Dutch."));
  EXPECT_TRUE(r.user.starts_with("The conversation, \"Dinner\":\n\n"));
  EXPECT_NE(r.user.find("The message to answer, from Joost:\nHoi Anna"), std::string::npos);
  EXPECT_NE(r.user.find(
                "Anna's notes on what the email must say (follow them, don't quote them): say yes"),
            std::string::npos);

  // This replaces the whole context, so the Dutch thread is gone too. The signature now has text,
  // so the model must not write a name that would then appear twice. With no thread to guess a
  // language from, the prompt gives the general language rule instead.
  context = {"", "x@example.test", "  -- \nX  ", std::nullopt};
  r = draft_request(compose, "", context, kRemoteTranscript);
  EXPECT_NE(r.system.find("End with a short closing in the email's language and no name: Vorel "
                          "adds the signature below it."),
            std::string::npos);
  EXPECT_NE(r.system.find("Write in the language of the message to answer"), std::string::npos);
}

}  // namespace
}  // namespace vorel::ai::tasks
