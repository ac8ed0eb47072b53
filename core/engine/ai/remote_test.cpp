// The server-sent event reader, how events read, the refusal sentences and the address rules.
#include "core/engine/ai/remote.h"

#include <gtest/gtest.h>

namespace vorel::ai::remote {
namespace {

// One reader takes all the chunks, so what is left of one chunk carries into the next, as in a
// real transfer.
std::vector<Event> push_all(std::initializer_list<std::string_view> chunks) {
  Sse sse;
  std::vector<Event> all;
  for (std::string_view c : chunks)
    for (Event& e : sse.push(c)) all.push_back(std::move(e));
  return all;
}

TEST(AiSse, ReadsEventsWhereverTheChunksSplit) {
  struct Case {
    std::string_view what;
    std::vector<std::string_view> chunks;
    std::vector<Event> events;
  };
  // A named string because the cases hold only views, and it has to live as long as they do. The
  // second chunk brings the other byte of the character.
  const std::string split_char = "data: caf\xc3";  // "é" cut between chunks
  const Case cases[] = {
      {"split in a character", {split_char, "\xa9\n\n"}, {{"", "caf\xc3\xa9"}}},
      {"two in one chunk",
       {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"},
       {{"a", "1"}, {"b", "2"}}},
      {"crlf", {"event: a\r\ndata: 1\r\n\r\n"}, {{"a", "1"}}},
      {"earlier separator wins", {"data: 1\n\ndata: 2\r\n\r\n"}, {{"", "1"}, {"", "2"}}},
      {"no space", {"data:x\n\n"}, {{"", "x"}}},
      {"two spaces keep one", {"data:  x\n\n"}, {{"", " x"}}},
      {"two data lines", {"data: a\ndata: b\n\n"}, {{"", "a\nb"}}},
      {"no data", {"event: ping\n\n"}, {}},
      {"done marker", {"data: [DONE]\n\n"}, {}},
      {"done among others", {"data: [DONE]\ndata: x\n\n"}, {{"", "[DONE]\nx"}}},
      {"comments and ids", {": hi\nid: 3\nretry: 10\nevent:  e \ndata: d\n\n"}, {{"e", "d"}}},
      {"unfinished tail", {"data: a\n\ndata: b\n"}, {{"", "a"}}},
      {"bad bytes", {"data: \xff\n\n"}, {{"", "\xef\xbf\xbd"}}},
  };
  // Each case gets its own reader, so an unfinished tail or a done marker cannot leak into the
  // next one.
  for (const Case& c : cases) {
    Sse sse;
    std::vector<Event> got;
    for (std::string_view chunk : c.chunks)
      for (Event& e : sse.push(chunk)) got.push_back(std::move(e));
    EXPECT_EQ(got, c.events) << c.what;
  }
  // Here the two line feeds of one separator come in different chunks. The first is the last byte
  // of its chunk, so the reader has to wait and look at it again. The trailing "da" begins a
  // second event that is not finished and must not be counted.
  EXPECT_EQ(push_all({"da", "ta: x", "\n", "\nda"}).size(), 1u);
}

TEST(AiSse, SeparatorsSplitAnywhereReadAsWhole) {
  // Both kinds of separator, and line ends that come close to one, cut at every pair of places
  // and fed a byte at a time: the events are those of the stream in one piece.
  const std::string stream =
      "event: a\r\ndata: 1\r\n\r\ndata: 2\n\n: c\r\ndata: 3\r\n\ndata: 4\r\n\r\r\n\r\n"
      "data: 5\n\r\n\ndata: 6\r\n\r\n";
  const std::vector<Event> whole = push_all({stream});
  // An ASSERT, because `whole` is the yardstick for every comparison below. Events 3 to 5 are the
  // near misses: "\r\n\n" ends at its two line feeds, "\r\n\r\r\n\r\n" only at its last four
  // bytes, and "\n\r\n\n" only at its last two.
  ASSERT_EQ(whole, (std::vector<Event>{
                       {"a", "1"}, {"", "2"}, {"", "3"}, {"", "4"}, {"", "5"}, {"", "6"}}));
  // When `i` equals `j` the middle chunk is empty, and at the ends of the range the outer ones
  // are, so this also shows that an empty chunk changes nothing.
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      const std::string_view s = stream;
      EXPECT_EQ(push_all({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), whole)
          << i << " " << j;
    }
  }
  // Fed this way, each line feed is at first the last byte in the buffer, so both places where
  // `separator` stops to wait are used.
  Sse sse;
  std::vector<Event> bytewise;
  for (char c : stream)
    for (Event& e : sse.push(std::string_view(&c, 1))) bytewise.push_back(std::move(e));
  EXPECT_EQ(bytewise, whole);
}

// Covers the type in the data, the event's name as a fallback, and the order in which an error
// message is looked up: "deep" under "response" has to win over "no" beside it. The last case has
// a known name but data that is not JSON, and must be ignored.
TEST(AiSse, EventsReadByTypeThenName) {
  using K = Reading::Kind;
  struct Case {
    Event event;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {{"", R"({"type":"response.output_text.delta","delta":"Hi"})"}, K::Text, "Hi"},
      {{"response.output_text.delta", R"({"delta":"Hi"})"}, K::Text, "Hi"},
      {{"", R"({"type":"response.output_text.delta","delta":5})"}, K::Ignored, ""},
      {{"", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Yo"}})"},
       K::Text,
       "Yo"},
      {{"", R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}})"},
       K::Ignored,
       ""},
      {{"", R"({"type":"response.completed"})"}, K::Completed, ""},
      {{"message_stop", "{}"}, K::Completed, ""},
      {{"",
        R"({"type":"response.failed","response":{"error":{"message":"deep"}},"error":{"message":"no"}})"},
       K::Failed,
       "deep"},
      {{"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       K::Failed,
       "Overloaded"},
      {{"", R"({"type":"error","message":"top"})"}, K::Failed, "top"},
      {{"response.error", "{}"}, K::Failed, "unknown error"},
      {{"", "{}"}, K::Ignored, ""},
      {{"message_stop", "not json"}, K::Ignored, ""},
  };
  for (const Case& c : cases) {
    const Reading r = read_event(c.event);
    EXPECT_EQ(r.kind, c.kind) << c.event.data;
    EXPECT_EQ(r.text, c.text) << c.event.data;
  }
}

TEST(AiRefusal, ChoosesTheSentenceByStatus) {
  // 306 characters, so the expected sentence ends after the first 200: the tag and 194 of the
  // letters.
  const std::string html = "<html>" + std::string(300, 'x');
  struct Case {
    Provider provider;
    uint16_t status;
    std::string body;
    std::string text;
  };
  // The three 429 cases tell the branches apart: a code field, the word "credit" in the message,
  // and neither. The 5xx cases expect the status but not the server's words, and the 404 case
  // finds its message at the top level.
  const Case cases[] = {
      {Provider::OpenAi, 401, R"({"error":{"message":"Invalid key"}})",
       "OpenAI didn't accept the API key. Check it in Settings › AI. (Invalid key)"},
      {Provider::OpenAi, 429, R"({"error":{"code":"insufficient_quota","message":"q"}})",
       "Your OpenAI account has no credit left. (q)"},
      {Provider::Anthropic, 429, R"({"error":{"message":"Your credit balance is too low"}})",
       "Your Anthropic account has no credit left. (Your credit balance is too low)"},
      {Provider::Anthropic, 429, R"({"error":{"message":"slow down"}})",
       "Anthropic is limiting requests right now. Try again in a minute. (slow down)"},
      {Provider::OpenAi, 502, "whatever",
       "OpenAI had a problem answering (502). Try again in a minute."},
      {Provider::Anthropic, 529, R"({"error":{"message":"Overloaded"}})",
       "Anthropic had a problem answering (529). Try again in a minute."},
      {Provider::OpenAi, 400, html, "OpenAI refused the request (400): " + html.substr(0, 200)},
      {Provider::OpenAi, 404, R"({"message":"top"})",
       "OpenAI doesn't know this model or address. (top)"},
      {Provider::Anthropic, 403, R"({"error":{"message":"no"}})",
       "Anthropic didn't accept the API key. Check it in Settings › AI. (no)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.provider, c.status, c.body).text(), c.text);

  // A Latin-1 page: each byte that is not UTF-8 is one character, shown as U+FFFD.
  std::string latin1 =
      "<html><body>Requ\xEA"
      "te refus\xE9"
      "e ";
  while (latin1.size() < 354) latin1 += "\xE0 ";
  // This opening is 28 characters long: 16, one replacement, 8, another replacement, and 2. The
  // loop therefore starts at 28 and adds two characters at a time up to 200, which holds only if
  // each bad byte counts as one character.
  std::string shown = "<html><body>Requ\uFFFDte refus\uFFFDe ";
  for (int n = 28; n < 200; n += 2) shown += "\uFFFD ";
  EXPECT_EQ(refusal(Provider::OpenAi, 400, latin1).text(),
            "OpenAI refused the request (400): " + shown);
  EXPECT_EQ(unreachable(Provider::Anthropic, "refused").text(),
            "Couldn't reach Anthropic: refused");
}

TEST(AiRemoteRules, BaseReasoningAndTextModels) {
  EXPECT_EQ(base(Provider::OpenAi, " https://h/v1/// "), "https://h/v1");
  EXPECT_EQ(base(Provider::OpenAi, "   "), kOpenAiBase);
  EXPECT_EQ(base(Provider::Anthropic, ""), kAnthropicBase);
  // "gpt-+7" is here because a plus sign before the version is skipped.
  for (std::string_view yes :
       {"gpt-5", "gpt-5-mini", "gpt-5.1", "o1", "o3-mini", "o4-mini", "gpt-+7"})
    EXPECT_TRUE(reasons(yes)) << yes;
  // "gpt-99999999999" does not fit in 32 bits and has to read as no version instead of wrapping
  // round to some number above 4. "o" alone has no digit to look at.
  for (std::string_view no :
       {"gpt-4o", "gpt-4.1", "gpt-3.5-turbo", "o", "omni", "gpt-99999999999", ""})
    EXPECT_FALSE(reasons(no)) << no;
  for (std::string_view yes : {"gpt-4o", "gpt-5", "o3"}) EXPECT_TRUE(openai_text_model(yes));
  // "whisper-1", "text-embedding-3-small" and "omni" fail on how they begin; the others begin like
  // text models and are turned away by a word inside the id.
  for (std::string_view no : {"whisper-1", "gpt-4o-audio-preview", "text-embedding-3-small",
                              "gpt-5-codex", "gpt-image-1", "omni"})
    EXPECT_FALSE(openai_text_model(no)) << no;
}

// The result is a reason for refusing, so EXPECT_FALSE means the key may go to that address.
TEST(AiRemoteRules, KeysGoOnlyOverHttpsOrToThisComputer) {
  EXPECT_FALSE(refuse_address(Provider::OpenAi, "https://example.test/v1"));
  EXPECT_FALSE(refuse_address(Provider::OpenAi, "http://127.0.0.1:8080/v1"));
  EXPECT_FALSE(refuse_address(Provider::OpenAi, "http://localhost:8080/v1"));
  // The brackets have to come off and the port has to go before the host can match "::1".
  EXPECT_FALSE(refuse_address(Provider::Anthropic, "http://[::1]:9"));
  EXPECT_TRUE(refuse_address(Provider::OpenAi, "http://example.test/v1"));
  // Begins like a loopback address but is a host name, so comparing only the start of the text
  // would let the key out.
  EXPECT_TRUE(refuse_address(Provider::OpenAi, "http://127.0.0.1.evil.test/v1"));
  // The host is loopback, yet the scheme is neither http nor https, so it is refused all the same.
  EXPECT_TRUE(refuse_address(Provider::OpenAi, "ftp://127.0.0.1/"));
}

TEST(AiRemoteRules, BodiesCarryOnlyWhatEachApiTakes) {
  // The grammar text and the 0.7 must show up in neither body, and the 42 only in Anthropic's.
  Request r{"sys", "hi", "root ::= x", 42, 0.7f};
  // Compared as text, which works because the JSON library writes object keys in alphabetical
  // order.
  EXPECT_EQ(body(Provider::OpenAi, r, "gpt-5", true),
            R"({"input":[{"content":"hi","role":"user"}],"instructions":"sys","model":"gpt-5",)"
            R"("reasoning":{"effort":"low"},"store":false,"stream":true})");
  EXPECT_EQ(body(Provider::Anthropic, r, "claude", false),
            R"({"max_tokens":42,"messages":[{"content":"hi","role":"user"}],"model":"claude",)"
            R"("stream":true,"system":"sys"})");
}

}  // namespace
}  // namespace vorel::ai::remote
