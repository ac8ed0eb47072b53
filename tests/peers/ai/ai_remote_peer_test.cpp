// Remote generation and model lists against a loopback stand-in for the OpenAI Responses API and
// the Anthropic Messages API (tests/peers/servers/ai-standin), streamed as each API documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/ai/remote.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"

namespace vorel::ai::remote {
namespace {

class AiRemotePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_.start("ai-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  }

  std::string root() const { return "http://127.0.0.1:" + std::to_string(standin_.port); }
  Remote remote(Provider p, std::string model) const {
    // The two APIs take their base address differently: Anthropic's is the bare root, OpenAI's
    // includes /v1. The slash at the end is deliberate input too, as the logged path must still be
    // "/v1/responses" without a doubled slash.
    return {p == Provider::Anthropic ? root() : root() + "/v1/", std::move(model)};
  }
  // Reads the whole log anew on each call, oldest request first, so back() is the latest one. With
  // nothing sent the list is empty, and back() must not be used.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::read_file(standin_.dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  struct Run {
    Result<Finish> result;
    std::vector<std::string> texts;
    std::vector<Phase> phases;
  };
  // A key is sent unless the caller passes nullopt, which stands for a server that needs none.
  Run run(Provider p, const std::string& model, std::optional<std::string> key = "k",
          Cancel cancel = {}) {
    Run out{Finish{}, {}, {}};
    OnProgress progress = [&](const Progress& pr) {
      if (auto* t = std::get_if<Progress::Text>(&pr.value)) out.texts.push_back(t->text);
      if (auto* ph = std::get_if<Progress::PhaseChange>(&pr.value)) out.phases.push_back(ph->phase);
    };
    out.result = generate_blocking(p, key, remote(p, model),
                                   Request{"be brief", "hi", "g", 99, 0.5f}, progress, cancel);
    return out;
  }

  testing::StandIn standin_;
};

TEST_F(AiRemotePeerTest, StreamsTheAnswerFromBothApis) {
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    Run r = run(p, "answer");
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(r.result->text(), "Hello there.");
    EXPECT_EQ(r.phases, (std::vector<Phase>{Phase::Reading, Phase::Writing}));
    ASSERT_EQ(r.texts.size(), 4u);
    // Each report carries the answer so far and not just the new piece: the first is "Hel" and the
    // fourth already the whole text.
    EXPECT_EQ(r.texts[0], "Hel");
    EXPECT_EQ(r.texts[3], "Hello there.");
  }
  const auto sent = requests();
  // One request for each provider in the order of the loop, so sent[0] went to OpenAI and sent[1]
  // to Anthropic.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/v1/responses");
  EXPECT_EQ(sent[0]["authorization"], "Bearer k");
  EXPECT_EQ(sent[0]["body"]["instructions"], "be brief");
  // The limit of 99 tokens is left out for OpenAI but appears in Anthropic's body below.
  EXPECT_FALSE(sent[0]["body"].contains("max_tokens"));
  EXPECT_EQ(sent[1]["path"], "/v1/messages");
  EXPECT_EQ(sent[1]["x_api_key"], "k");
  // Anthropic's key travels in its own header, so there must be no Authorization header beside it.
  EXPECT_TRUE(sent[1]["authorization"].is_null());
  EXPECT_EQ(sent[1]["anthropic_version"], "2023-06-01");
  EXPECT_EQ(sent[1]["body"]["max_tokens"], 99);
}

TEST_F(AiRemotePeerTest, ALongAnswerInSmallPiecesIsHandedOverInProportionToIt) {
  // 40,000 pieces of three bytes: the listener still follows the answer to its end, but is not
  // handed the whole answer again for every piece once it is longer than an ordinary one.
  std::string answer;
  // The numbered lines make every part of the text different, so a piece that is lost, repeated or
  // out of order shows up in the comparison.
  for (int i = 0; answer.size() < 120000; ++i) answer += "word " + std::to_string(i) + "\n";
  { std::ofstream(standin_.dir / "answer.txt", std::ios::binary) << answer; }
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    size_t reports = 0, bytes = 0;
    std::string last;
    OnProgress progress = [&](const Progress& pr) {
      const auto* t = std::get_if<Progress::Text>(&pr.value);
      if (t == nullptr) return;
      ++reports;
      // Short texts may be reported for every piece, so only those above the threshold count
      // towards the cost.
      if (t->text.size() > TextReports::kEveryPiece) bytes += t->text.size();
      last = t->text;
    };
    auto result =
        generate_blocking(p, "k", remote(p, "answer"), Request{"s", "u", {}, 99, 0}, progress, {});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text(), answer);
    // Reports thin out as the text grows, but the last one must still hold all of it.
    EXPECT_EQ(last, answer);
    // Handing over the whole text for each piece would add up to 3 + 6 + ... + 120,000, about 2.4
    // billion bytes. The bound allows about 1.2 million.
    EXPECT_LT(bytes, 10 * answer.size());
    // Pieces of three bytes give about kEveryPiece / 3 reports before the threshold is reached;
    // ten fewer are tolerated.
    EXPECT_GT(reports, TextReports::kEveryPiece / 3 - 10);  // each piece of an ordinary length
  }
}

TEST_F(AiRemotePeerTest, FailuresBecomeTheirSentences) {
  struct Case {
    Provider provider;
    std::string model;
    std::string text;
  };
  // The texts are compared whole. For 401 and 429 the provider's own message follows in brackets,
  // while 500 and 529 give just the number. Used-up credit gets a sentence of its own, apart from
  // the passing rate limit, and a model name made of spaces counts as none chosen.
  const Case cases[] = {
      {Provider::OpenAi, "error-mid", "OpenAI stopped: The model stopped halfway."},
      {Provider::Anthropic, "error-mid", "Anthropic stopped: Overloaded"},
      {Provider::OpenAi, "cut",
       "OpenAI stopped answering: the answer broke off before it was finished."},
      {Provider::Anthropic, "cut",
       "Anthropic stopped answering: the answer broke off before it was finished."},
      {Provider::OpenAi, "empty", "OpenAI sent an empty answer."},
      {Provider::Anthropic, "empty", "Anthropic sent an empty answer."},
      {Provider::OpenAi, "cut-5",
       "OpenAI stopped answering: the answer broke off before it was finished."},
      {Provider::OpenAi, "done-only", "OpenAI sent an empty answer."},
      {Provider::Anthropic, "done-only", "Anthropic sent an empty answer."},
      {Provider::OpenAi, "status-401",
       "OpenAI didn't accept the API key. Check it in Settings › AI. (Incorrect API key "
       "provided.)"},
      {Provider::Anthropic, "status-401",
       "Anthropic didn't accept the API key. Check it in Settings › AI. (invalid x-api-key)"},
      {Provider::OpenAi, "status-429",
       "OpenAI is limiting requests right now. Try again in a minute. (Rate limit reached for "
       "requests.)"},
      {Provider::OpenAi, "quota",
       "Your OpenAI account has no credit left. (You exceeded your current quota.)"},
      {Provider::Anthropic, "quota",
       "Your Anthropic account has no credit left. (Your credit balance is too low to access the "
       "Anthropic API.)"},
      {Provider::OpenAi, "status-500",
       "OpenAI had a problem answering (500). Try again in a minute."},
      {Provider::Anthropic, "status-529",
       "Anthropic had a problem answering (529). Try again in a minute."},
      {Provider::OpenAi, "  ", "Choose a OpenAI model in Settings › AI."},
  };
  // A captive portal answers in the provider's place with its own page.
  const Case portals[] = {
      {Provider::OpenAi, "portal", root() + "/v1/responses didn't answer like OpenAI's API"},
      {Provider::Anthropic, "portal", root() + "/v1/messages didn't answer like Anthropic's API"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(portals), std::end(portals));
  for (const Case& c : all) {
    // A key that is easy to recognise, so that the search below can tell whether an error text
    // repeats it.
    Run r = run(c.provider, c.model, "sk-secret-key");
    ASSERT_FALSE(r.result) << c.model;
    EXPECT_EQ(r.result.error().text(), c.text);
    // Looks for the beginning of the key, which also finds a shortened copy.
    EXPECT_EQ(r.result.error().text().find("sk-secret"), std::string::npos);
  }
}

TEST_F(AiRemotePeerTest, MissingKeyOrUnsafeAddressSendsNothing) {
  Run r{Finish{}, {}, {}};
  r.result = generate_blocking(Provider::Anthropic, std::nullopt, {"", "m"}, {}, [](auto&) {}, {});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "Add your Anthropic API key in Settings › AI.");
  r.result = generate_blocking(Provider::OpenAi, "sk-1", {"http://example.test/v1", "m"}, {},
                               [](auto&) {}, {});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "Vorel won't send the OpenAI API key to http://example.test/v1: plain http would carry "
            "it across the network unencrypted. Use an https address, or remove the key if this "
            "server doesn't need one.");
  EXPECT_TRUE(requests().empty());
  // A custom address alone is enough, without any key header.
  Run keyless = run(Provider::OpenAi, "answer", std::nullopt);
  ASSERT_TRUE(keyless.result) << keyless.result.error().text();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0]["authorization"].is_null());
}

// 0.0.0.0 is neither a loopback name nor a loopback address, yet reaches this machine: it stands
// for a server elsewhere on the user's network.
TEST_F(AiRemotePeerTest, AServerOnTheNetworkIsReachedOverHttpOnlyWithoutAKey) {
  const std::string lan = "http://0.0.0.0:" + std::to_string(standin_.port);
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    const Remote remote{p == Provider::Anthropic ? lan : lan + "/v1", "answer"};
    auto keyless = generate_blocking(p, std::nullopt, remote, {}, [](auto&) {}, {});
    ASSERT_TRUE(keyless) << keyless.error().text();
    EXPECT_EQ(keyless->text(), "Hello there.");
    auto keyed = generate_blocking(p, "sk-1", remote, {}, [](auto&) {}, {});
    ASSERT_FALSE(keyed);
    // The error must explain the refusal without quoting the key, which the next check looks for.
    EXPECT_NE(keyed.error().text().find("plain http would carry it across the network"),
              std::string::npos);
    EXPECT_EQ(keyed.error().text().find("sk-1"), std::string::npos);
  }
  auto listed = models_blocking(Provider::OpenAi, lan + "/v1", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);
  const auto sent = requests();
  // Two keyless answers and one model list make three. The two keyed calls were turned down before
  // anything reached the server.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) EXPECT_TRUE(request["authorization"].is_null());
}

TEST_F(AiRemotePeerTest, ACompatibleServersEndMarkerFinishesTheAnswer) {
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    // The marker counts as a proper end, so this doesn't become the broken-off error that "cut"
    // gets.
    Run r = run(p, "done-marker");
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(r.result->text(), "Hello there.");
  }
}

TEST_F(AiRemotePeerTest, AServerThatSendsNothingIsToldInWords) {
  // The limit is shared by later calls too, so it is put back before the first assertion: a
  // failing ASSERT leaves the test at once and would pass the one second on to the tests that
  // follow.
  set_stall_seconds_for_tests(1);
  Run r = run(Provider::OpenAi, "slow-head");
  set_stall_seconds_for_tests(kStallSeconds);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "Couldn't reach OpenAI: nothing came for 1 second");
}

TEST_F(AiRemotePeerTest, AReasoningRefusalIsAskedOnceMoreWithout) {
  // The spaces around the name are part of the test: the logged request must carry it trimmed.
  Run r = run(Provider::OpenAi, " o9-no-reasoning ");
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(r.phases.front(), Phase::Reading);
  // Two requests are sent but Reading is reported once, so the listener doesn't notice the second
  // attempt.
  EXPECT_EQ(std::count(r.phases.begin(), r.phases.end(), Phase::Reading), 1);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"]["model"], "o9-no-reasoning");
  EXPECT_EQ(sent[0]["body"]["reasoning"]["effort"], "low");
  // The second request drops the whole reasoning object and not just its effort.
  EXPECT_FALSE(sent[1]["body"].contains("reasoning"));
  Run plain = run(Provider::OpenAi, "gpt-4o");
  ASSERT_TRUE(plain.result);
  EXPECT_FALSE(requests().back()["body"].contains("reasoning"));
}

TEST_F(AiRemotePeerTest, CancelEndsAStreamThatHangs) {
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    Cancel cancel;
    Run r{Finish{}, {}, {}};
    OnProgress progress = [&](const Progress& pr) {
      // The server sends some text and then stalls, so the cancel has to break off a wait for data
      // that won't come.
      if (std::holds_alternative<Progress::Text>(pr.value)) cancel.cancel();
    };
    r.result = generate_blocking(p, "k", remote(p, "hang"), {}, progress, cancel);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_TRUE(r.result->cancelled());
    // A cancelled run is a success without text, even though some had already been reported to the
    // listener.
    EXPECT_EQ(r.result->text(), "");
  }
}

TEST_F(AiRemotePeerTest, UnreachableServer) {
  Run r{Finish{}, {}, {}};
  // Port 1 on this machine normally has no listener, so the connection is refused at once. The
  // reason after the colon may vary, hence the check of the beginning alone.
  r.result = generate_blocking(Provider::Anthropic, "k", {"http://127.0.0.1:1", "m"}, {},
                               [](auto&) {}, {});
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().text().starts_with("Couldn't reach Anthropic: "));
}

// A keyless compatible server may redirect, also from http to https; a redirect whose target
// cannot be reached is told as unreachable, not as a refusal with the redirect's status.
TEST_F(AiRemotePeerTest, AKeylessRedirectToNowhereIsUnreachable) {
  const std::string port = std::to_string(standin_.port);
  // The path tells the server where to redirect, first the scheme and then the port. This one
  // leads back to the same server, so the answer arrives after the hop.
  const std::string here = root() + "/to/http/" + port + "/v1";
  auto moved =
      generate_blocking(Provider::OpenAi, std::nullopt, {here, "answer"}, {}, [](auto&) {}, {});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->text(), "Hello there.");
  // The first target is a port where nothing should listen. The second is the server's own port
  // asked for https, which fails because it speaks plain http.
  for (const std::string& target :
       std::vector<std::string>{"/to/http/1/v1", "/to/https/" + port + "/v1"}) {
    auto r = generate_blocking(Provider::OpenAi, std::nullopt, {root() + target, "answer"}, {},
                               [](auto&) {}, {});
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().text().starts_with("Couldn't reach OpenAI: ")) << r.error().text();
    // The https hop was dialled, not turned away as a scheme this request may not use.
    EXPECT_EQ(r.error().text().find("not supported"), std::string::npos) << r.error().text();
  }
}

TEST_F(AiRemotePeerTest, ModelListsKeepTheServersOrderAwayFromOpenAi) {
  {
    // The inner block closes the file, so its content is written out before the request makes the
    // server read it.
    std::ofstream f(standin_.dir / "models.json");
    // Of these five entries two are unusable, one with a number as its id and one without any id.
    // They are left out without failing the whole list.
    f << R"({"data":[{"id":"gpt-4o","created":100},{"id":"whisper-1","created":500},)"
         R"({"id":"claude-x","display_name":"Claude X","created":9},{"id":5},{"name":"no id"}]})";
  }
  auto openai = models_blocking(Provider::OpenAi, root() + "/v1", "k");
  ASSERT_TRUE(openai) << openai.error().text();
  // The order is the one served, although the creation times run 100, 500, 9. The label is
  // display_name where there is one and otherwise the id, so "claude-x" shows as "Claude X".
  EXPECT_EQ(*openai,
            (std::vector<ModelChoice>{
                {"gpt-4o", "gpt-4o"}, {"whisper-1", "whisper-1"}, {"claude-x", "Claude X"}}));
  auto anthropic = models_blocking(Provider::Anthropic, root(), "k");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->size(), 3u);
  EXPECT_EQ(requests().back()["path"], "/v1/models?limit=100");

  auto wrong = models_blocking(Provider::Anthropic, root(), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "Anthropic didn't accept the API key. Check it in Settings › AI. (invalid x-api-key)");
  {
    std::ofstream f(standin_.dir / "models.json");
    // With its quotes this is a valid JSON string, so the list is refused for its shape: it is not
    // an object.
    f << R"("not json at all")";
  }
  auto garbled = models_blocking(Provider::OpenAi, root() + "/v1/", std::nullopt);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().text(), root() + "/v1/models didn't answer like OpenAI's API");
  {
    std::ofstream f(standin_.dir / "models.json");
    // An object without "data" is taken as a server with no models, an empty list and not an
    // error, unlike the bare string above.
    f << R"({"object":"list"})";
  }
  auto none = models_blocking(Provider::OpenAi, root() + "/v1", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vorel::ai::remote
