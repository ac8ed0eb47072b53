// Summaries, drafting, AI search, triage and the background worker end to end: a store with one
// conversation, the AI service, and a loopback stand-in for the OpenAI Responses API and the
// Anthropic Messages API (tests/peers/servers/ai-standin) or a stand-in helper for the local model
// (tests/peers/servers/ai-helper-standin).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/agents/ai.h"
#include "core/data/store/mail/messages.h"
#include "core/engine/ai/background.h"
#include "core/engine/ai/local/download.h"
#include "core/engine/ai/search.h"
#include "core/engine/ai/tasks.h"
#include "core/engine/ai/triage.h"
#include "tests/support/bridge_core.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::ai {
namespace {

using store::Connection;

class AiTasksPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() returns an empty string on success and otherwise the reason it couldn't start.
    if (auto why = standin_.start("ai-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.address = "anna@example.test";
    n.display_name = "Anna Smith";
    n.username = n.address;
    n.imap_host = "127.0.0.1";
    account_ = write([&](Connection& c) { return store::accounts::insert_account(c, n); });
    auto boxes = write([&](Connection& c) {
      const store::accounts::RemoteMailbox listed[] = {
          {"INBOX", "INBOX", model::MailboxRole::Inbox}};
      return store::accounts::sync_mailbox_list(c, account_.id, listed);
    });
    inbox_ = boxes.at(0).id;
    secrets_ = std::shared_ptr<secrets::Store>(platform::secrets::memory_store());
    // Both keys are stored up front, so use() can switch providers by saving settings alone.
    ASSERT_TRUE(set_key(*secrets_, Provider::OpenAi, "sk-test"));
    ASSERT_TRUE(set_key(*secrets_, Provider::Anthropic, "sk-ant"));
    const auto script = testing::peer_script("ai-helper-standin");
    helper_ = (dir_ / "vorel-ai").string();
    testing::write_file(helper_, "#!/bin/sh\nexec /usr/bin/python3 " + script.string() + " " +
                                     (dir_ / "helper").string() + "\n");
    std::filesystem::create_directories(dir_ / "helper");
    // The script is started by its path, so it needs the execute bit.
    chmod(helper_.c_str(), 0755);
    ai_ = std::make_shared<Ai>(helper_, dir_ / "data", clock_, secrets_, pool_);
    // Looks the message up in sources_ at the time of the call, so mail delivered after SetUp is
    // found too. An id that deliver() didn't record gives a not-found error.
    source_ = [this](model::MessageId id) -> asio::awaitable<Result<std::string>> {
      auto it = sources_.find(id.value);
      if (it == sources_.end()) co_return std::unexpected(Error::not_found("no source"));
      co_return it->second;
    };
  }

  // T is the value type inside the Result that the callback returns, so callers get a plain value.
  template <class F, class T = typename std::invoke_result_t<F&, Connection&>::value_type>
  T write(F f) {
    // A failed write is recorded as a test failure but doesn't stop the test: the caller gets a
    // default-constructed T, which is why T must be default constructible unless it is void.
    auto done = vorel_->store().write(f);
    EXPECT_TRUE(done) << done.error().text();
    if constexpr (!std::is_void_v<T>) return std::move(done).value_or(T{});
  }

  // Stores a message in the inbox and keeps its raw source under the new id, because the store
  // gets the envelope while tasks read the body through source_. The dates are Unix seconds. Text
  // in extra_headers must end in its own CRLF, since another header follows it directly.
  model::MessageId deliver(std::string from_name, std::string from_addr, std::string body,
                           int64_t date, std::string subject = "Dinner",
                           std::string extra_headers = "") {
    model::NewMessage n;
    n.account_id = account_.id;
    n.mailbox_id = inbox_;
    n.remote_id = "r" + std::to_string(++delivered_);
    n.uid = static_cast<uint32_t>(delivered_);
    n.date = date;
    n.envelope.subject = subject;
    n.envelope.from_name = from_name;
    n.envelope.from_addr = from_addr;
    n.envelope.message_id = std::to_string(delivered_) + "@example.test";
    if (delivered_ > 1) n.envelope.in_reply_to = {std::to_string(delivered_ - 1) + "@example.test"};
    const auto id = write([&](Connection& c) { return store::messages::insert_message(c, n); }).id;
    // The empty line made by the doubled CRLF ends the headers; without it the body would be read
    // as more headers.
    sources_[id.value] = "From: " + from_addr + "\r\nSubject: " + subject + "\r\n" + extra_headers +
                         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    return id;
  }
  model::ThreadId thread_of(model::MessageId id) {
    return write([&](Connection& c) { return store::ai::thread_of(c, id); }).value();
  }
  void use(Provider p, std::string model = "answer") {
    Settings s;
    s.provider = p;
    const std::string root = "http://127.0.0.1:" + std::to_string(standin_.port);
    // The OpenAI address includes /v1, the Anthropic one doesn't.
    s.openai = {root + "/v1", model};
    s.anthropic = {root, model};
    write([&](Connection& c) { return save_settings(c, s); });
  }
  // The text stays in place for later requests until the next call, so one answer can serve both
  // providers or a whole run of jobs.
  void answer(std::string_view text) { testing::write_file(standin_.dir / "answer.txt", text); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::read_file(standin_.dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // A thread of three messages, the last from Joost in Dutch.
  model::ThreadId conversation() {
    // The three messages are an hour apart (3,600 seconds), and the second is from the account's
    // own address.
    deliver("Bob", "bob@example.test", "Shall we have dinner on Friday?", 1'796'461'620);
    deliver("Anna Smith", "anna@example.test", "Yes, at eight.", 1'796'465'220);
    last_ = deliver("Joost", "joost@example.test",
                    "Ik kan niet op vrijdag. Kun jij het zaterdag met de kinderen doen?",
                    1'796'468'820);
    return thread_of(last_);
  }
  // Runs the coroutine to its end and returns its result. `automatic` marks a summary nobody asked
  // for, which may be declined for a short thread; `fresh` asks the model again even if a current
  // summary is stored.
  Result<tasks::SummaryResult> summarise(model::ThreadId t, bool automatic, bool fresh = false) {
    return testing::run_sync(tasks::summarise(
        *vorel_, *ai_, source_, t, automatic, fresh, [](const Progress&) {}, Cancel{}));
  }

  testing::StandIn standin_;
  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  model::MailboxId inbox_;
  // Counts deliveries and supplies the remote id, the UID and the Message-ID, so it must go up
  // before any of them is built.
  int delivered_ = 0;
  model::MessageId last_;
  // Raw messages by the number inside their MessageId.
  std::map<int64_t, std::string> sources_;
  std::shared_ptr<secrets::Store> secrets_;
  // Time stands still on this clock unless a test advances it, so mail dated relative to
  // unix_now() keeps its age however long the test takes.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  // Declared before ai_, so the fixture lets go of the service before the pool is destroyed.
  asio::thread_pool pool_{2};
  std::string helper_;
  std::shared_ptr<Ai> ai_;
  reader::SourceFn source_;
};

TEST_F(AiTasksPeerTest, SummariesAreMadeStoredAndReusedOnBothApis) {
  const auto thread = conversation();
  answer("Here you go:\n* **Dinner** moves to Saturday.\n- Anna answers Joost.");
  // `fresh` is true here because the first pass stores a summary, which would otherwise be
  // returned to the second pass without a request.
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    use(p);
    auto made = summarise(thread, false, true);
    ASSERT_TRUE(made) << made.error().text();
    const auto* s = std::get_if<tasks::Summary>(&*made);
    ASSERT_TRUE(s);
    // The answer is tidied before it is stored: the introductory line goes, the `*` bullet becomes
    // `-`, and the bold markers around Dinner are dropped.
    EXPECT_EQ(s->text, "- Dinner moves to Saturday.\n- Anna answers Joost.");
    EXPECT_EQ(s->model, "answer");
    EXPECT_EQ(s->last_message, last_);
    // The two APIs carry the same prompt under different keys: `messages` for Anthropic, `input`
    // for OpenAI.
    const std::string user =
        requests().back()["body"][p == Provider::Anthropic ? "messages" : "input"][0]["content"];
    EXPECT_TRUE(user.starts_with("Conversation: Dinner\n\nFrom: Bob <bob@example.test>")) << user;
    EXPECT_TRUE(user.ends_with("\n\nWrite the summary in English."));
  }
  // A current summary comes back without asking anyone.
  const size_t asked = requests().size();
  auto cached = summarise(thread, true);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(std::holds_alternative<tasks::Summary>(*cached));
  EXPECT_EQ(requests().size(), asked);
  // A new message brings it up to date from what arrived since.
  deliver("Bob", "bob@example.test", "Saturday is fine.", 1'796'472'420);
  auto updated = summarise(thread, true);
  ASSERT_TRUE(updated) << updated.error().text();
  // The loop left Anthropic selected, so the prompt is under `messages`. It holds the earlier
  // summary in place of the messages that summary already covers, which is why Bob's first
  // question must be absent.
  const std::string user = requests().back()["body"]["messages"][0]["content"];
  EXPECT_NE(user.find("Summary so far:\n- Dinner moves to Saturday."), std::string::npos);
  EXPECT_EQ(user.find("Shall we have dinner"), std::string::npos);
  Settings off;
  write([&](Connection& c) { return save_settings(c, off); });
  // A summary is stored and current at this point, yet the result is NotSetUp: having no provider
  // takes precedence over the stored text.
  auto unset = summarise(thread, false);
  ASSERT_TRUE(unset);
  EXPECT_TRUE(std::holds_alternative<tasks::NotSetUp>(*unset));
}

TEST_F(AiTasksPeerTest, ShortThreadsAreNotSummarisedUnasked) {
  deliver("Bob", "bob@example.test", "Lunch?", 1'796'461'620);
  // Two messages are too few for an automatic summary, and the decision is made before any request
  // goes out. The same thread is summarised when the user asks for it.
  const auto thread = thread_of(deliver("Anna", "anna@example.test", "Sure.", 1'796'461'700));
  use(Provider::OpenAi);
  auto automatic = summarise(thread, true);
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(std::holds_alternative<tasks::NotNeeded>(*automatic));
  EXPECT_TRUE(requests().empty());
  auto asked = summarise(thread, false);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<tasks::Summary>(*asked));
}

TEST_F(AiTasksPeerTest, DraftsLandAsEscapedTextOnBothApis) {
  conversation();
  answer("Hoi Joost,\n\nZaterdag is *prima*.\n\nGroeten,\nAnna  ");
  for (Provider p : {Provider::OpenAi, Provider::Anthropic}) {
    use(p);
    model::Compose compose;
    compose.account_id = account_.id;
    compose.to = "Joost <joost@example.test>";
    // The reply is to Joost's Dutch message, which the sign-off expected below matches even though
    // Anna's own mail in the thread is in English.
    compose.replying_to = last_;
    auto drafted = testing::run_sync(tasks::draft(
        *vorel_, *ai_, source_, compose, "say yes", [](const Progress&) {}, Cancel{}));
    ASSERT_TRUE(drafted) << drafted.error().text();
    const auto* body = std::get_if<std::string>(&*drafted);
    ASSERT_TRUE(body);
    // Asterisks from the model are escaped so that they stay literal characters in the body:
    // *prima* gains one backslash before each asterisk (two in the C++ literal). The spaces after
    // the name are trimmed.
    EXPECT_EQ(*body, "Hoi Joost,\n\nZaterdag is \\*prima\\*.\n\nGroeten,\nAnna");
    const auto sent = requests().back()["body"];
    // The system prompt is a top-level field in both APIs, called `system` by Anthropic and
    // `instructions` by OpenAI.
    const std::string system = p == Provider::Anthropic ? sent["system"] : sent["instructions"];
    // The account's display name is Anna Smith; the sign-off uses the first name.
    EXPECT_NE(system.find("End with \"Groeten,\" and the name Anna."), std::string::npos);
  }
}

TEST_F(AiTasksPeerTest, SearchRequestsBecomeCheckedQueries) {
  use(Provider::Anthropic);
  // Noon UTC on that Saturday. Passing the time in keeps the relative dates below independent of
  // the day the test runs.
  constexpr int64_t kSat12Dec2026 = 1'797'076'800;
  // The code fence and the arrow are wrapping that must be stripped before the query is checked.
  answer("```\n-> from:anna is:unread\n```");
  auto q = testing::run_sync(
      search::query(*vorel_, *ai_, "unread mail from Anna last week", kSat12Dec2026, 0));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(*q, "from:anna is:unread");
  const auto first = requests().back()["body"];
  // Relative dates are worked out in code and added to the request, so the model needn't know
  // today's date. 12 December falls in the week starting Monday the 7th, so last week runs from
  // Monday 30 November up to, but not including, 7 December.
  EXPECT_EQ(first["messages"][0]["content"],
            "unread mail from Anna last week (last week: after:2026-11-30 before:2026-12-07)");
  EXPECT_EQ(first["max_tokens"], 60);
  answer("is:nonsense");
  auto refused = testing::run_sync(search::query(*vorel_, *ai_, "x", kSat12Dec2026, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The model couldn't turn that into a search. Try other words.");
  const std::string second = requests().back()["body"]["messages"][0]["content"];
  EXPECT_TRUE(second.starts_with("x\n\n(Your query \"is:nonsense\" was refused: invalid query: "))
      << second;
  Settings off;
  write([&](Connection& c) { return save_settings(c, off); });
  auto none = testing::run_sync(search::query(*vorel_, *ai_, "x", kSat12Dec2026, 0));
  // No provider is a success holding an empty optional, not an error, so the two checks look at
  // different layers.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AiTasksPeerTest, TriageStoresOneVerdictPerMessage) {
  use(Provider::OpenAi);
  answer("Category: Work\nNeeds_reply: Yes");
  const auto id = deliver("Bob", "bob@example.test", "Can you send the report?", 1'796'461'620);
  // The sender is the account's own address in different case. It must still be recognised as own
  // mail, which is settled without asking the model.
  const auto own = deliver("Anna", "ANNA@example.test", "Sent it.", 1'796'461'700);
  const auto sort = [&](model::MessageId m) {
    return testing::run_sync(
        triage::sort(*vorel_, *ai_, source_, m, Cancel{}, [](const Progress&) {}));
  };
  ASSERT_TRUE(sort(id));
  ASSERT_TRUE(sort(own));
  const size_t asked = requests().size();
  // Two sorts, one request: Bob's message was sent to the model and Anna's wasn't.
  EXPECT_EQ(asked, 1u);
  auto verdict = vorel_->store().read([&](Connection& c) { return store::ai::verdict(c, id); });
  ASSERT_TRUE(verdict && *verdict);
  // The model wrote "Work" and "Needs_reply"; labels and values are matched without regard to
  // case, and the category is stored in lower case.
  EXPECT_EQ((*verdict)->category, "work");
  EXPECT_TRUE((*verdict)->needs_reply);
  // A message that already has a verdict isn't sent again.
  ASSERT_TRUE(sort(id));
  EXPECT_EQ(requests().size(), asked);
  // `spam` isn't an accepted category, so the whole answer is refused even though its second line
  // is well formed.
  answer("category: spam\nneeds_reply: yes");
  const auto other = deliver("Shop", "shop@example.test", "Sale", 1'796'461'800, "Sale");
  auto unreadable = sort(other);
  ASSERT_FALSE(unreadable);
  // The error quotes the answer on one line, with its line break written as a backslash and an n.
  EXPECT_EQ(unreadable.error().text(),
            "the model's answer couldn't be read: \"category: spam\\nneeds_reply: yes\"");
}

TEST_F(AiTasksPeerTest, LocalModelRunsThroughTheHelper) {
  Settings s;
  s.provider = Provider::Local;
  write([&](Connection& c) { return save_settings(c, s); });
  const auto thread = conversation();
  // With no model file, the call fails before the helper is started.
  auto missing = summarise(thread, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Gemma 4 E2B isn't downloaded yet. Download it in Settings › AI.");
  EXPECT_FALSE(ai_->local().is_running());
  std::filesystem::create_directories(dir_ / "data/models");
  const auto file = dir_ / "data/models/gemma-4-E2B-it-Q4_0.gguf";
  testing::write_file(file, "");
  // The callback may run on another thread than the test, so the list is guarded on both sides.
  std::mutex told_mutex;
  std::vector<std::string> told;
  ai_->on_turned_down([&](const std::string& id) {
    std::lock_guard lock(told_mutex);
    told.push_back(id);
  });
  // A file put there by hand is checked before it runs, and one that isn't the model never does;
  // the service tells which model it turned down.
  auto unchecked = summarise(thread, false);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().text(),
            "The file " + file.string() +
                " isn't the Gemma 4 E2B that Vorel offers, so Vorel won't run it. Remove it, then "
                "download Gemma 4 E2B in Settings › AI.");
  EXPECT_FALSE(ai_->local().is_running());
  // Turning a file down doesn't delete it; removing it is left to the user, as the message says.
  EXPECT_TRUE(std::filesystem::exists(file));
  {
    std::lock_guard lock(told_mutex);
    EXPECT_EQ(told, std::vector<std::string>{local::model("").id});
  }
  ASSERT_TRUE(download::record_checked(dir_ / "data", local::model("")));
  auto made = summarise(thread, false);
  ASSERT_TRUE(made) << made.error().text();
  const auto* summary = std::get_if<tasks::Summary>(&*made);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text, "Hello there.");
  EXPECT_EQ(summary->model, "Gemma 4 E2B");
}

TEST_F(AiTasksPeerTest, AModelFilePutThereByHandIsCheckedOnceAndAgainWhenItChanges) {
  local::LocalModel entry = local::model("");
  // The checksum is changed on a copy of the entry, so a tiny file can pass the real check in
  // place of the full model.
  entry.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // ""
  std::filesystem::create_directories(dir_ / "data/models");
  const auto file = download::path(dir_ / "data", entry);
  testing::write_file(file, "");
  EXPECT_FALSE(download::checked(dir_ / "data", entry));
  ASSERT_TRUE(download::check(dir_ / "data", entry));
  EXPECT_TRUE(download::checked(dir_ / "data", entry));
  // A passed check belongs to the file as it was. New contents void it, and until the next check
  // the file is neither checked nor rejected.
  testing::write_file(file, "something else");
  EXPECT_FALSE(download::checked(dir_ / "data", entry));
  EXPECT_FALSE(download::rejected(dir_ / "data", entry));
  auto wrong = download::check(dir_ / "data", entry);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("isn't the Gemma 4 E2B that Vorel offers"),
            std::string::npos);
  EXPECT_FALSE(download::checked(dir_ / "data", entry));
  // What the check found is kept for the file as it is, and given up once it changes.
  EXPECT_EQ(download::rejected(dir_ / "data", entry), wrong.error().text());
  // Changing the file clears a rejection as well, so a user who replaces a wrong file isn't stuck
  // with the old error.
  testing::write_file(file, "");
  EXPECT_FALSE(download::rejected(dir_ / "data", entry));
  ASSERT_TRUE(download::check(dir_ / "data", entry));
  EXPECT_FALSE(download::rejected(dir_ / "data", entry));
  testing::write_file(file, "something else");
  ASSERT_FALSE(download::check(dir_ / "data", entry));
  ASSERT_TRUE(download::rejected(dir_ / "data", entry));
  ASSERT_TRUE(download::remove(dir_ / "data", entry));
  // remove() must take away what the checks recorded along with the model; a leftover record would
  // make the directory non-empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "data/models"));
}

TEST_F(AiTasksPeerTest, WithoutTheModelTheBackgroundWorkerTakesNoLocalWork) {
  Settings s;
  s.provider = Provider::Local;
  write([&](Connection& c) { return save_settings(c, s); });
  deliver("Bob", "bob@example.test", "one", clock_->unix_now() - 600);
  last_ = deliver("Bob", "bob@example.test", "two", clock_->unix_now() - 500);
  asio::io_context idle;  // never run: what is queued stays queued
  auto worker = background::Background::start(
      *vorel_, ai_, source_, [] {}, idle.get_executor(), clock_);
  worker->catch_up(*vorel_);
  worker->new_mail(*vorel_, thread_of(last_));
  EXPECT_EQ(worker->pending(), 0u);
  std::filesystem::create_directories(dir_ / "data/models");
  // Queuing needs the file to exist, not to have passed its check. The same worker now takes both
  // messages, so the file is looked for on each call and not just at the start.
  testing::write_file(dir_ / "data/models/gemma-4-E2B-it-Q4_0.gguf", "");
  worker->catch_up(*vorel_);
  EXPECT_EQ(worker->pending(), 2u);
}

TEST_F(AiTasksPeerTest, TheBackgroundWorkerQueuesSortsBeforeSummaries) {
  Settings s;
  s.provider = Provider::Local;
  write([&](Connection& c) { return save_settings(c, s); });
  std::filesystem::create_directories(dir_ / "data/models");
  testing::write_file(dir_ / "data/models/gemma-4-E2B-it-Q4_0.gguf", "");
  deliver("Bob", "bob@example.test", "one", clock_->unix_now() - 600);
  for (int i = 1; i < 5; ++i)
    last_ = deliver("Bob", "bob@example.test", "more " + std::to_string(i),
                    clock_->unix_now() - 600 + i);
  // Mail from the account's own address isn't queued for sorting, so it plays no part in the
  // counts below.
  deliver("Anna", "anna@example.test", "mine", clock_->unix_now() - 500);
  asio::io_context idle;  // never run: the jobs stay queued
  int changed = 0;
  auto worker = background::Background::start(
      *vorel_, ai_, source_, [&] { ++changed; }, idle.get_executor(), clock_);
  const auto thread = thread_of(last_);
  worker->new_mail(*vorel_, thread);
  // Three sorts and one summary. Bob sent five messages, so two are left for catch_up(), which
  // brings the total to 4 + 2 = 6.
  EXPECT_EQ(worker->pending(), 4u);
  // Jobs already waiting aren't queued twice.
  worker->new_mail(*vorel_, thread);
  EXPECT_EQ(worker->pending(), 4u);
  worker->catch_up(*vorel_);
  EXPECT_EQ(worker->pending(), 6u);  // the other two inbox messages of the last 14 days
  // A cloud provider gets no background jobs here because sort_mail is off by default. A new
  // worker is used because the first still holds its six jobs.
  s.provider = Provider::OpenAi;
  write([&](Connection& c) { return save_settings(c, s); });
  auto cloud = background::Background::start(
      *vorel_, ai_, source_, [] {}, idle.get_executor(), clock_);
  cloud->new_mail(*vorel_, thread);
  cloud->catch_up(*vorel_);
  EXPECT_EQ(cloud->pending(), 0u);

  background::Queue queue;
  // The summary is pushed first and the sort comes out first, so the order depends on the kind of
  // job and not just on arrival.
  queue.push(background::Summary{model::ThreadId{7}});
  queue.push(background::Sort{model::MessageId{42}});
  EXPECT_EQ(background::job_text(*queue.pop()), "Sort(MessageId(42))");
  EXPECT_EQ(background::job_text(*queue.pop()), "Summary(ThreadId(7))");
  EXPECT_FALSE(queue.pop());
}

// The worker on a thread of its own, waiting on a virtual clock of its own (the service's idle
// reaper keeps the fixture's), and the pending counts it reported changes at.
class BackgroundOnItsOwnClock {
 public:
  BackgroundOnItsOwnClock(root::Vorel vorel, std::shared_ptr<Ai> ai, reader::SourceFn source) {
    worker_ = background::Background::start(
        std::move(vorel), std::move(ai), std::move(source),
        [this] {
          // Runs on the worker's thread while the test reads the list from its own, hence the
          // lock.
          std::lock_guard l(mutex_);
          reports_.push_back(worker_->pending());
        },
        io_.get_executor(), time);
    // Must come last: the callback uses worker_, which is set only when start() has returned, and
    // work posted to io_ doesn't run until this thread does.
    runner_ = std::thread([this] { io_.run(); });
  }
  ~BackgroundOnItsOwnClock() {
    // A waiting worker would keep run() from returning, so the context is stopped before the join.
    // The join must finish before the members that the thread uses are destroyed.
    io_.stop();
    runner_.join();
  }
  background::Background* operator->() { return worker_.get(); }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<size_t> reports() {
    std::lock_guard l(mutex_);
    return reports_;
  }
  // Whether the worker is parked in a wait that ends after `due` on its clock.
  bool waits(std::chrono::seconds due) { return time->next_due() == due; }
  // Whether the worker waits for work with nothing queued.
  // Nothing queued and no timed wait: the worker waits for its wake-up alone.
  bool idle() { return worker_->pending() == 0 && !time->next_due(); }

  // Public so that tests can advance it. It must exist before the constructor hands it to the
  // worker.
  std::shared_ptr<runtime::VirtualClock> time = std::make_shared<runtime::VirtualClock>();

 private:
  // Declared before worker_, so it outlives the worker that runs on its executor.
  asio::io_context io_;
  std::mutex mutex_;
  std::vector<size_t> reports_;
  std::shared_ptr<background::Background> worker_;
  std::thread runner_;
};

TEST_F(AiTasksPeerTest, TheBackgroundWorkerReportsEveryTenJobsAndWhenItRunsOutOfWork) {
  use(Provider::OpenAi);
  Settings s = write([&](Connection& c) { return settings(c); });
  s.sort_mail = true;
  write([&](Connection& c) { return save_settings(c, s); });
  answer("Category: Work\nNeeds_reply: No");
  for (int i = 0; i < 13; ++i)
    deliver("Shop " + std::to_string(i), "shop" + std::to_string(i) + "@example.test", "Sale",
            clock_->unix_now() - 600 + i, "Sale " + std::to_string(i));
  BackgroundOnItsOwnClock worker(*vorel_, ai_, source_);
  worker->set_allowed(false);  // holds only local jobs
  worker->catch_up(*vorel_);
  // idle() alone isn't enough: once the last job has left the queue nothing is pending, though its
  // request may still be running. Waiting for the second report covers that gap.
  ASSERT_TRUE(testing::eventually([&] { return worker.idle() && worker.reports().size() == 2; }));
  // Once after the tenth job with three still waiting, once when the queue ran dry.
  EXPECT_EQ(worker.reports(), (std::vector<size_t>{3, 0}));
  EXPECT_EQ(requests().size(), 13u);
}

TEST_F(AiTasksPeerTest, TheBackgroundWorkerPausesThirtySecondsAfterAFailedJob) {
  use(Provider::Anthropic);
  Settings s = write([&](Connection& c) { return settings(c); });
  s.sort_mail = true;
  write([&](Connection& c) { return save_settings(c, s); });
  // An answer that can't be read makes each sort fail.
  answer("category: spam\nneeds_reply: yes");
  // This message is newer than the next one, and the log check below relies on it being sorted
  // first.
  const auto first = deliver("Shop", "shop@example.test", "Sale", clock_->unix_now() - 60, "A");
  deliver("Shop", "shop@example.test", "Sale", clock_->unix_now() - 600, "B");
  testing::LogCapture log;
  BackgroundOnItsOwnClock worker(*vorel_, ai_, source_);
  worker->catch_up(*vorel_);
  // The pause shows up as a timed wait on the worker's clock, which the test can see without
  // waiting thirty real seconds.
  ASSERT_TRUE(testing::eventually([&] { return worker.waits(std::chrono::seconds(30)); }));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_NE(log.text().find("background AI job Sort(MessageId(" + std::to_string(first.value) +
                            ")) failed: the model's answer couldn't be read"),
            std::string::npos)
      << log.text();
  // The second job starts only once the pause is over, and pauses in turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests().size(), 1u);
  worker.time->advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::eventually(
      [&] { return requests().size() == 2 && worker.waits(std::chrono::seconds(30)); }));
  // The queue is empty by now, but the report waits until the second pause has ended.
  EXPECT_TRUE(worker.reports().empty());
  worker.time->advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::eventually([&] { return worker.idle() && !worker.reports().empty(); }));
  EXPECT_EQ(worker.reports(), (std::vector<size_t>{0}));  // failed jobs count as finished
}

TEST_F(AiTasksPeerTest, TheBackgroundWorkerHoldsLocalJobsUntilAllowed) {
  Settings s;
  s.provider = Provider::Local;
  write([&](Connection& c) { return save_settings(c, s); });
  std::filesystem::create_directories(dir_ / "data/models");
  testing::write_file(dir_ / "data/models/gemma-4-E2B-it-Q4_0.gguf", "");
  ASSERT_TRUE(download::record_checked(dir_ / "data", local::model("")));
  testing::write_file(dir_ / "helper/answer.txt", "Category: Work\nNeeds_reply: No");
  const auto first = deliver("Bob", "bob@example.test", "one", clock_->unix_now() - 600);
  const auto last = deliver("Bob", "bob@example.test", "two", clock_->unix_now() - 500);
  BackgroundOnItsOwnClock worker(*vorel_, ai_, source_);
  // Set before any mail is announced, so no local job can start in between.
  worker->set_allowed(false);
  worker->new_mail(*vorel_, thread_of(last));  // two sorts and a summary
  // The first job leaves the queue and waits for the flag, re-checking every minute.
  ASSERT_TRUE(testing::eventually(
      [&] { return worker->pending() == 2 && worker.waits(std::chrono::seconds(60)); }));
  worker.time->advance(std::chrono::seconds(60));
  ASSERT_TRUE(testing::eventually([&] { return worker.waits(std::chrono::seconds(60)); }));
  // After the minute the flag is still off, so the worker waits another full minute. It keeps hold
  // of the same job: nothing goes back to the queue and no other job is taken.
  EXPECT_EQ(worker->pending(), 2u);
  EXPECT_FALSE(ai_->local().is_running());
  EXPECT_TRUE(worker.reports().empty());
  // Allowing starts the held job at once, without the minute passing.
  worker->set_allowed(true);
  ASSERT_TRUE(testing::eventually([&] { return worker.idle() && !worker.reports().empty(); }));
  // Three jobs are fewer than ten, so the one report comes when the queue runs dry.
  EXPECT_EQ(worker.reports(), (std::vector<size_t>{0}));
  // The first sort was the job being held, so both verdicts show that it was carried out and not
  // dropped.
  for (auto id : {first, last}) {
    auto verdict = vorel_->store().read([&](Connection& c) { return store::ai::verdict(c, id); });
    ASSERT_TRUE(verdict && *verdict);
    EXPECT_EQ((*verdict)->category, "work");
  }
}

}  // namespace
}  // namespace vorel::ai
