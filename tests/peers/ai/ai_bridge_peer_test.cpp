// The Core's AI methods end to end: settings and keys, summaries and drafts followed by a
// listener against the loopback stand-in for the OpenAI and Anthropic APIs
// (tests/peers/servers/ai-standin), cancelling, cached summaries, AI search, and model downloads
// with their ModelChanged events against the HTTPS download stand-in
// (tests/peers/servers/model-download-standin).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>

#include "bridge/ai/aitask.h"
#include "bridge/wire/abi.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/agents/ai.h"
#include "core/data/store/mail/messages.h"
#include "core/engine/ai/local/download.h"
#include "tests/support/bridge_core.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"

namespace vorel::bridge {
namespace {

// Everything one request reported, waited for until its one outcome.
class AiRequestRecorder final : public AiListener {
 public:
  // Recording a phase wakes no waiter. The tests wait on texts or outcomes and look at phases
  // afterwards, so a new wait on phases alone would not be woken by the phase it wants.
  void on_phase(AiPhase phase) override {
    std::lock_guard l(mutex_);
    phases.push_back(phase);
  }
  void on_text(const std::string& text) override {
    std::lock_guard l(mutex_);
    texts.push_back(text);
    changed_.notify_all();
  }
  void on_finish(const AiOutcome& outcome) override {
    std::lock_guard l(mutex_);
    outcomes.push_back(outcome);
    changed_.notify_all();
  }
  // The predicate runs with mutex_ held, so it may read the vectors directly but must not lock
  // again or call outcome(). A result of false means that 60 seconds passed without the condition
  // coming true.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(60), done);
  }
  // Blocks until on_finish has been heard, then takes the lock again to check that exactly one
  // outcome came. On a timeout it records a test failure and returns a made-up Failed outcome, so
  // the caller gets a value instead of reading an empty vector.
  AiOutcome outcome() {
    EXPECT_TRUE(wait([&] { return !outcomes.empty(); }));
    std::lock_guard l(mutex_);
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? AiOutcome{AiOutcome::Failed{"no outcome"}} : outcomes.front();
  }

  // Public so that tests can inspect them without the lock, which relies on the request having
  // finished or on reading inside a wait predicate. While a request is still running, another
  // thread may be appending.
  std::vector<AiPhase> phases;
  std::vector<std::string> texts;
  std::vector<AiOutcome> outcomes;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class AiBridgePeerTest : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    BridgeCoreFixture::SetUp();
    if (auto why = standin_.start("ai-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    store::accounts::NewAccount n;
    n.address = "anna@example.test";
    n.display_name = "Anna Smith";
    n.username = n.address;
    n.imap_host = "127.0.0.1";
    account_ = write([&](store::Connection& c) { return store::accounts::insert_account(c, n); });
    // The account has a single remote mailbox, so the first entry that the sync returns is the
    // inbox that deliver() files into.
    const store::accounts::RemoteMailbox listed[] = {{"INBOX", "INBOX", model::MailboxRole::Inbox}};
    inbox_ = write([&](store::Connection& c) {
               return store::accounts::sync_mailbox_list(c, account_.id, listed);
             })
                 .at(0)
                 .id;
  }

  // T is the value type inside the store's result, deduced from what the callback returns. A
  // failed write is recorded as a test failure and yields a default T, so the test goes on; for a
  // void result there is nothing to return.
  template <class F, class T = typename std::invoke_result_t<F&, store::Connection&>::value_type>
  T write(F f) {
    auto done = store_->write(f);
    EXPECT_TRUE(done) << done.error().text();
    if constexpr (!std::is_void_v<T>) return std::move(done).value_or(T{});
  }

  model::MessageId deliver(std::string from_addr, int64_t date) {
    model::NewMessage n;
    n.account_id = account_.id;
    n.mailbox_id = inbox_;
    n.remote_id = "r" + std::to_string(++delivered_);
    n.uid = static_cast<uint32_t>(delivered_);
    n.date = date;
    n.envelope.subject = "Dinner";
    n.envelope.from_addr = std::move(from_addr);
    n.envelope.message_id = std::to_string(delivered_) + "@example.test";
    if (delivered_ > 1) n.envelope.in_reply_to = {std::to_string(delivered_ - 1) + "@example.test"};
    return write([&](store::Connection& c) { return store::messages::insert_message(c, n); }).id;
  }

  // Three messages in one thread; the last one's id in last_.
  int64_t conversation() {
    // Oldest first and ten minutes apart, because deliver() chains replies in call order and the
    // newest message has to be the last one. The middle message is from the account's own address.
    deliver("bob@example.test", kNow - 3600);
    deliver("anna@example.test", kNow - 3000);
    last_ = deliver("joost@example.test", kNow - 2400);
    return write([&](store::Connection& c) { return store::ai::thread_of(c, last_); })
        .value()
        .value;
  }

  void use(AiProvider provider, std::string model = "answer") {
    AiSettingsInfo s = core_->ai_settings().value();
    s.provider = provider;
    // The OpenAI address includes /v1 and the Anthropic one does not, the same shape as the
    // default addresses the core reports.
    const std::string root = "http://127.0.0.1:" + std::to_string(standin_.port);
    s.openai_url = root + "/v1";
    s.openai_model = model;
    s.anthropic_url = root;
    s.anthropic_model = model;
    ASSERT_TRUE(core_->set_ai_settings(s));
  }

  testing::StandIn standin_;
  model::Account account_;
  model::MailboxId inbox_;
  int delivered_ = 0;
  model::MessageId last_;
};

TEST_F(AiBridgePeerTest, SettingsKeepKeysInTheKeyringAndFollowTheDefaults) {
  auto s = core_->ai_settings();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->provider);
  EXPECT_EQ(s->local_model, "gemma-4-e2b");
  EXPECT_TRUE(s->auto_summary);
  EXPECT_FALSE(s->sort_mail);
  EXPECT_FALSE(s->sorts_mail);
  EXPECT_EQ(s->label, "");
  EXPECT_FALSE(s->openai_key_saved);
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, "  sk-test  "));
  EXPECT_TRUE(core_->ai_settings()->openai_key_saved);
  EXPECT_FALSE(core_->ai_settings()->anthropic_key_saved);
  // Saving a key of nothing but blanks removes the stored one, so clearing the key needs no
  // separate call.
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, " "));
  EXPECT_FALSE(core_->ai_settings()->openai_key_saved);

  struct Case {
    AiProvider provider;
    // The user's own choice, where nullopt means none was made and the provider decides. The field
    // sorts below is the effect: with nullopt, Local sorts mail and OpenAi does not, while an
    // explicit true or false wins for either kind of provider.
    std::optional<bool> sort_mail;
    std::string model;
    bool sorts;
    // The name shown for the model in use. For a remote model it drops the folder and the .gguf
    // ending, so org/claude-haiku.gguf becomes claude-haiku; a local model shows its catalogue
    // name.
    std::string label;
  };
  const Case cases[] = {
      {AiProvider::Local, std::nullopt, "", true, "Gemma 4 E2B"},
      {AiProvider::OpenAi, std::nullopt, "gpt-5-mini", false, "gpt-5-mini"},
      {AiProvider::Anthropic, true, "org/claude-haiku.gguf", true, "claude-haiku"},
      {AiProvider::Local, false, "", false, "Gemma 4 E2B"},
  };
  for (const auto& c : cases) {
    AiSettingsInfo info = *s;
    info.provider = c.provider;
    info.sort_mail = c.sort_mail;
    // Both remote models get the same name, so the case's model is read whichever remote provider
    // it selects. The Local cases leave it empty and still expect the local model's label.
    info.openai_model = info.anthropic_model = c.model;
    info.sorts_mail = !c.sorts;  // ignored on the way in
    ASSERT_TRUE(core_->set_ai_settings(info));
    auto read = core_->ai_settings().value();
    EXPECT_EQ(read.sorts_mail, c.sorts) << c.label;
    EXPECT_EQ(read.label, c.label);
    EXPECT_EQ(read.sort_mail, c.sort_mail);
  }
  EXPECT_EQ(core_->ai_default_url(AiProvider::Local), "");
  EXPECT_EQ(core_->ai_default_url(AiProvider::OpenAi), "https://api.openai.com/v1");
  EXPECT_EQ(core_->ai_default_url(AiProvider::Anthropic), "https://api.anthropic.com");
}

TEST_F(AiBridgePeerTest, ASummaryStreamsToItsListenerAndIsKept) {
  const int64_t thread = conversation();
  testing::write_file(standin_.dir / "answer.txt", "- Dinner moves to Saturday.");
  ASSERT_TRUE(core_->set_ai_key(AiProvider::Anthropic, "sk-ant"));
  EXPECT_FALSE(core_->cached_summary(thread).value());
  // No OpenAI key is saved in this test, so the first pass also shows that a request to a custom
  // address goes through without one.
  for (AiProvider p : {AiProvider::OpenAi, AiProvider::Anthropic}) {
    use(p);
    auto listener = std::make_shared<AiRequestRecorder>();
    // With these flags the model is asked again in the second pass although the first left a saved
    // summary. Had the saved one been returned, no phases would be reported, as the automatic
    // request further down shows.
    auto task = core_->summarize(thread, false, true, listener);
    ASSERT_TRUE(task);
    // Kept in a local because get_if returns a pointer into it; taking the pointer from the
    // temporary would leave it dangling.
    const AiOutcome outcome = listener->outcome();
    const auto* done = std::get_if<AiOutcome::Done>(&outcome.value);
    ASSERT_TRUE(done) << (std::holds_alternative<AiOutcome::Failed>(outcome.value)
                              ? std::get<AiOutcome::Failed>(outcome.value).message
                              : "");
    EXPECT_EQ(done->text, "- Dinner moves to Saturday.");
    EXPECT_EQ(done->model, "answer");
    EXPECT_EQ(listener->phases, (std::vector<AiPhase>{AiPhase::Reading, AiPhase::Writing}));
    ASSERT_FALSE(listener->texts.empty());
    // Texts are cumulative: each call carries the whole answer so far, not the new piece. That is
    // why the first is three characters long and the last is the full summary.
    EXPECT_EQ(listener->texts.front(), "- D");  // the stand-in streams three characters at a time
    EXPECT_EQ(listener->texts.back(), "- Dinner moves to Saturday.");
  }
  auto cached = core_->cached_summary(thread).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->text, "- Dinner moves to Saturday.");
  EXPECT_TRUE(cached->current);
  // A saved summary that covers the newest message comes back without the model.
  auto again = std::make_shared<AiRequestRecorder>();
  core_->summarize(thread, true, false, again);
  EXPECT_TRUE(std::holds_alternative<AiOutcome::Done>(again->outcome().value));
  EXPECT_TRUE(again->phases.empty());
  // A newer message in the thread does not delete the saved summary. It is still returned, but
  // marked as no longer current.
  deliver("bob@example.test", kNow);
  EXPECT_FALSE(core_->cached_summary(thread).value()->current);
}

// Five pieces, then the provider's connection closes: the listener hears the pieces and then the
// failure in words, and nothing is kept as the thread's summary.
TEST_F(AiBridgePeerTest, ASummaryThatBreaksOffFailsInWordsAndIsNotKept) {
  const int64_t thread = conversation();
  testing::write_file(standin_.dir / "answer.txt", "- Dinner moves to Saturday at eight.");
  use(AiProvider::OpenAi, "cut-5");
  // An automatic request reports a broken answer just as one the user asked for does. The second
  // pass reaches the provider again because the first saved nothing.
  for (bool automatic : {true, false}) {
    auto listener = std::make_shared<AiRequestRecorder>();
    core_->summarize(thread, automatic, false, listener);
    const AiOutcome outcome = listener->outcome();
    const auto* failed = std::get_if<AiOutcome::Failed>(&outcome.value);
    ASSERT_TRUE(failed) << automatic;
    EXPECT_EQ(failed->message,
              "OpenAI stopped answering: the answer broke off before it was finished.");
    // Five pieces of three characters make fifteen, which is "- Dinner moves " with its trailing
    // space. The partial text reaches the listener unchanged before the failure does.
    ASSERT_EQ(listener->texts.size(), 5u);
    EXPECT_EQ(listener->texts.back(), "- Dinner moves ");
  }
  EXPECT_FALSE(core_->cached_summary(thread).value());
}

TEST_F(AiBridgePeerTest, RequestsWithoutAProviderOnlyFinish) {
  const int64_t thread = conversation();
  auto summary = std::make_shared<AiRequestRecorder>();
  core_->summarize(thread, false, false, summary);
  // A missing provider has an outcome of its own, distinct from Failed, and the request reports it
  // through the listener like any other ending.
  EXPECT_TRUE(std::holds_alternative<AiOutcome::NotSetUp>(summary->outcome().value));
  auto draft = std::make_shared<AiRequestRecorder>();
  core_->draft_message(ComposeData{}, "say yes", draft);
  EXPECT_TRUE(std::holds_alternative<AiOutcome::NotSetUp>(draft->outcome().value));
  EXPECT_TRUE(summary->phases.empty() && summary->texts.empty());
  auto query = testing::run_sync(core_->ai_search_query("mail from Bob", 0));
  ASSERT_TRUE(query);
  // The call itself succeeds and holds no query, so a caller has to check both the result and the
  // optional inside it.
  EXPECT_FALSE(*query);
}

TEST_F(AiBridgePeerTest, CancellingEndsTheRequestWithCancelled) {
  const int64_t thread = conversation();
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, "sk-test"));
  use(AiProvider::OpenAi, "hang");
  auto listener = std::make_shared<AiRequestRecorder>();
  auto task = core_->summarize(thread, false, true, listener);
  // Waiting for the first text makes sure the cancel lands in the middle of a stream, not before
  // the request has reached the provider.
  ASSERT_TRUE(listener->wait([&] { return !listener->texts.empty(); }));
  task->cancel();
  EXPECT_TRUE(std::holds_alternative<AiOutcome::Cancelled>(listener->outcome().value));
  task->cancel();  // after the end: nothing
  EXPECT_EQ(listener->outcomes.size(), 1u);
}

// The front end's side of an AiListener, reached through the callback table: it records each
// call and fails the one method it is told to.
struct FailingFrontEnd {
  // The state is static because the callback table holds plain function pointers. The handle
  // passed to each callback is ignored, so one request at a time can use this front end, with
  // reset() before it.
  static inline std::mutex mutex;
  static inline std::condition_variable freed_cv;
  static inline std::vector<std::string> calls;
  static inline std::string fail_on;
  static inline bool freed = false;

  static void method(const char* name, ByteBuffer argument, CallStatus* status) {
    CallStatus ignored{};
    // The callback owns the argument buffer, so it is freed first, before the early return for
    // methods that are not meant to fail.
    bridge_buffer_free(argument, &ignored);
    std::lock_guard l(mutex);
    calls.emplace_back(name);
    if (fail_on != name) return;
    const std::string_view text = "the view is gone";
    status->code = BRIDGE_STATUS_FAILURE;
    // A failure travels back as a status code plus a message in a bridge buffer, since an
    // exception cannot be handed across the C interface.
    status->error = bridge_buffer_from_bytes(
        ByteSpan{static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data())},
        &ignored);
  }
  // Called when the core lets go of the listener. Tests use it as the sign that the request has
  // ended, because after a failed call no outcome arrives to wait for.
  static void free(uint64_t) {
    std::lock_guard l(mutex);
    freed = true;
    freed_cv.notify_all();
  }
  // Hands back the same handle without counting, which is enough because everything is shared and
  // a single free is taken as the release.
  static uint64_t clone(uint64_t h) { return h; }
  static void on_phase(uint64_t, ByteBuffer b, void*, CallStatus* s) { method("on_phase", b, s); }
  static void on_text(uint64_t, ByteBuffer b, void*, CallStatus* s) { method("on_text", b, s); }
  static void on_finish(uint64_t, ByteBuffer b, void*, CallStatus* s) { method("on_finish", b, s); }

  // Has to run before the request starts. Clearing freed later could wipe out a release that had
  // already happened, and leaving it set would let wait_freed() return at once from the previous
  // case.
  static void reset(std::string method_to_fail) {
    // Static so that the pointer given to the bridge stays valid after this function returns. The
    // entries are positional: free and clone first, then the listener's methods.
    static const AiListenerCallbacks table{&free, &clone, &on_phase, &on_text, &on_finish};
    bridge_init_callbacks_ailistener(&table);
    std::lock_guard l(mutex);
    calls.clear();
    fail_on = std::move(method_to_fail);
    freed = false;
  }
  static bool wait_freed() {
    std::unique_lock l(mutex);
    return freed_cv.wait_for(l, std::chrono::seconds(60), [] { return freed; });
  }
};

// A listener call that fails ends its request: the model's work stops without a cancel, the
// listener hears nothing more, not even the outcome, and is let go.
TEST_F(AiBridgePeerTest, AFailingListenerCallEndsItsRequest) {
  const int64_t thread = conversation();
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, "sk-test"));
  testing::write_file(standin_.dir / "answer.txt", "- Dinner moves to Saturday.");
  struct Case {
    std::string fail_on;
    std::string model;  // "hang" streams a little, then never ends
  };
  // The "hang" stream does not end by itself, so the listener is released there only if the failed
  // call stops the work. The on_finish case needs "answer", since a hanging stream would not get
  // as far as finishing.
  const Case cases[] = {{"on_phase", "hang"}, {"on_text", "hang"}, {"on_finish", "answer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_on);
    use(AiProvider::OpenAi, c.model);
    FailingFrontEnd::reset(c.fail_on);
    // The 7 is an arbitrary handle. The callbacks ignore it, and no cancel is sent through the
    // task, so the failed call alone has to end the request.
    auto task = core_->summarize(thread, false, true, lift_ai_listener(7));
    ASSERT_TRUE(FailingFrontEnd::wait_freed()) << "the request went on";
    // Held until the end of the loop body while calls is read by reference. It must be released
    // before the next reset(), which locks the same non-recursive mutex.
    std::lock_guard l(FailingFrontEnd::mutex);
    const auto& calls = FailingFrontEnd::calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.fail_on);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.fail_on), 1);
    // Not even the outcome follows a failed call.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_finish"),
              c.fail_on == "on_finish" ? 1 : 0);
  }
  // The core goes on: the next request runs to its end.
  use(AiProvider::OpenAi);
  auto listener = std::make_shared<AiRequestRecorder>();
  // The returned task is dropped at once and the request still runs to Done: letting go of the
  // task does not cancel it.
  core_->summarize(thread, false, true, listener);
  EXPECT_TRUE(std::holds_alternative<AiOutcome::Done>(listener->outcome().value));
}

TEST_F(AiBridgePeerTest, AiRequestsThatHangLeaveTheStoreItsThreads) {
  const int64_t thread = conversation();
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, "sk-test"));
  use(AiProvider::OpenAi, "hang");
  std::vector<std::shared_ptr<AiTask>> tasks;
  std::vector<std::shared_ptr<AiRequestRecorder>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_shared<AiRequestRecorder>());
    tasks.push_back(core_->draft_message(ComposeData{}, "say yes", listeners.back()));
  }
  // All four streams must have produced text before the thread is opened; otherwise the store
  // might be read before the requests occupy anything.
  for (auto& l : listeners) ASSERT_TRUE(l->wait([&] { return !l->texts.empty(); }));
  // Four streams that never end; opening a thread reads the store on the blocking pool.
  auto opened = std::async(std::launch::async,
                           [&] { return testing::run_sync(core_->open_thread(thread, "", 0)); });
  // The verdict is stored and the tasks are cancelled before it is asserted. The future from
  // std::async waits in its destructor, so an early return with the streams still hanging could
  // block the test there instead of failing it.
  const bool in_time = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  for (auto& t : tasks) t->cancel();
  ASSERT_TRUE(in_time) << "the store waited behind AI requests";
  auto view = opened.get();
  ASSERT_TRUE(view) << view.error().message();
  for (auto& l : listeners)
    EXPECT_TRUE(std::holds_alternative<AiOutcome::Cancelled>(l->outcome().value));
}

TEST_F(AiBridgePeerTest, DraftsAndSearchesComeBackInTheirForms) {
  conversation();
  ASSERT_TRUE(core_->set_ai_key(AiProvider::OpenAi, "sk-test"));
  use(AiProvider::OpenAi);
  testing::write_file(standin_.dir / "answer.txt", "Zaterdag is *prima*.  ");
  ComposeData compose;
  compose.account_id = account_.id.value;
  compose.to = "Joost <joost@example.test>";
  compose.replying_to = last_.value;
  auto listener = std::make_shared<AiRequestRecorder>();
  core_->draft_message(compose, "say yes", listener);
  const AiOutcome outcome = listener->outcome();
  const auto* done = std::get_if<AiOutcome::Done>(&outcome.value);
  ASSERT_TRUE(done);
  // The draft comes back with its trailing blanks removed and its asterisks escaped with a
  // backslash, so the body shows them as typed characters and not as emphasis.
  EXPECT_EQ(done->text, "Zaterdag is \\*prima\\*.");
  EXPECT_EQ(done->model, "answer");
  // The reply file is replaced between requests, so this must come after the draft has finished.
  testing::write_file(standin_.dir / "answer.txt", "from:bob");
  auto query = testing::run_sync(core_->ai_search_query("mail from Bob", 3600));
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(*query, "from:bob");
  auto models = testing::run_sync(
      core_->ai_models(AiProvider::OpenAi,
                       "http://127.0.0.1:" + std::to_string(standin_.port) + "/v1", std::nullopt));
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());
}

TEST_F(AiBridgePeerTest, WrittenTextIsSwappedAroundTheSignature) {
  ASSERT_TRUE(core_->set_signature(account_.id.value, "Anna"));
  const std::string body = "Hello Bob\n\nAnna";
  // The written part is the body without the signature and the blank line before it: "Hello
  // Bob\n\nAnna" gives "Hello Bob".
  EXPECT_EQ(core_->written(body, account_.id.value), "Hello Bob");
  // The new text loses its trailing blanks and the signature returns after one blank line. Without
  // an account, as in the next check, no signature is looked for and the whole body is replaced.
  EXPECT_EQ(core_->with_written(body, account_.id.value, "Hi Bob, yes.  "), "Hi Bob, yes.\n\nAnna");
  EXPECT_EQ(core_->with_written("plain", std::nullopt, "new  "), "new");
}

class AiBridgeDownloadPeerTest : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    // The fixed seed gives the same 200,000 bytes on every run, so a failure can be repeated.
    std::mt19937 random(5);
    file_.resize(200'000);
    for (char& c : file_) c = static_cast<char>(random());
    testing::write_file(standin_.dir / "model.bin", file_);
    if (auto why = standin_.start("model-download-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    // The core's download trusts the context's CA file, as its mail connections do.
    auto context = testing::test_context(clock_, data_);
    context->ca_file = (standin_.dir / "cert.pem").string();
    // Downloads fetch the catalogue the test names at the time.
    auto opened =
        Core::open_in(data_.string(), listener_,
                      OpenOptions{.context = context, .ai_models = [this] { return models_; }});
    ASSERT_TRUE(opened) << opened.error().message();
    core_ = *opened;
    testing::write_file(dir_ / "expected.bin", file_);
    digest_ = ai::download::sha256_file(dir_ / "expected.bin").value();
  }
  ai::local::LocalModel entry(std::string_view mode, std::string digest) const {
    ai::local::LocalModel m = ai::local::models()[0];
    m.url = "https://127.0.0.1:" + std::to_string(standin_.port) + "/" + std::string(mode) + "/" +
            m.file;
    m.size = file_.size();
    m.sha256 = std::move(digest);
    return m;
  }
  // The ModelChanged states heard so far, until one matching `last`.
  std::vector<ModelState> states_until(const std::function<bool(const ModelState&)>& last) {
    // Polls for at least 60 seconds, 6000 rounds of 10 ms. The matching state is included as the
    // last element; states that arrived after it in the same batch are not returned. On a timeout
    // the failure is recorded and what was heard so far comes back.
    std::vector<ModelState> out;
    for (int i = 0; i < 6000; ++i) {
      for (auto& heard : listener_->take())
        if (const auto* m = std::get_if<CoreEvent::ModelChanged>(&heard.event.value)) {
          EXPECT_EQ(m->id, "gemma-4-e2b");
          out.push_back(m->state);
          if (last(m->state)) return out;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no final state";
    return out;
  }
  template <class T>
  static bool is(const ModelState& s) {
    return std::holds_alternative<T>(s.value);
  }

  testing::StandIn standin_;
  std::string file_;
  std::string digest_;
  std::vector<ai::local::LocalModel> models_;  // the catalogue downloads read
};

TEST_F(AiBridgeDownloadPeerTest, ADownloadPausesResumesAndEndsReady) {
  models_ = {entry("pause", digest_)};
  EXPECT_TRUE(is<ModelState::NotDownloaded>(core_->local_models().at(0).state));
  core_->download_model("gemma-4-e2b");
  // Waits for a state with bytes done, not just for the start, so that the pause has something to
  // keep.
  auto first = states_until([](const ModelState& s) {
    return is<ModelState::Downloading>(s) && std::get<ModelState::Downloading>(s.value).done > 0;
  });
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(is<ModelState::Downloading>(first.front()));
  core_->download_model("gemma-4-e2b");  // already running: nothing new
  core_->pause_download("gemma-4-e2b");
  auto paused = states_until([](const ModelState& s) { return is<ModelState::Paused>(s); });
  const uint64_t kept = std::get<ModelState::Paused>(paused.back().value).done;
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(is<ModelState::Paused>(core_->local_models().at(0).state));
  testing::write_file(standin_.dir / "go", "");
  // The resumed download uses another address with the same digest and size. Its first reported
  // progress has to equal the bytes kept at the pause, which shows that it continues instead of
  // starting at zero.
  models_ = {entry("ok", digest_)};
  core_->download_model("gemma-4-e2b");
  auto resumed = states_until([](const ModelState& s) { return is<ModelState::Ready>(s); });
  ASSERT_TRUE(is<ModelState::Downloading>(resumed.front()));
  EXPECT_EQ(std::get<ModelState::Downloading>(resumed.front().value).done, kept);
  // Downloaded, so checked, with the file's size; the same file changed by hand since is checked
  // again before use.
  const auto placed = data_ / "models" / ai::local::models()[0].file;
  const uint64_t whole = std::filesystem::file_size(placed);
  // The Ready fields are, in order, whether a check is still due, the size on disk, and what a
  // failed check found. A fresh download was already checked, so the first is false.
  EXPECT_EQ(core_->local_models().at(0).state,
            (ModelState{ModelState::Ready{false, whole, std::nullopt}}));
  // Moving the modification time back an hour, with the contents untouched, is enough for the file
  // to count as changed and need a check again.
  std::filesystem::last_write_time(
      placed, std::filesystem::last_write_time(placed) - std::chrono::hours(1));
  EXPECT_EQ(core_->local_models().at(0).state,
            (ModelState{ModelState::Ready{true, whole, std::nullopt}}));
  ASSERT_TRUE(core_->remove_model("gemma-4-e2b"));
  EXPECT_TRUE(is<ModelState::NotDownloaded>(core_->local_models().at(0).state));
  // Another file put in its place by hand is listed with the catalogue's size, its own size on
  // disk, and flagged as not yet checked; once a check turned it down, with what it found.
  testing::write_file(placed, std::string(485 * 1024, 'x'));
  const auto by_hand = core_->local_models().at(0);
  EXPECT_EQ(by_hand.state, (ModelState{ModelState::Ready{true, 485 * 1024, std::nullopt}}));
  // The two sizes differ on purpose: the entry keeps the catalogue's 200,000 bytes, while the
  // state reports the 496,640 bytes that lie on disk.
  EXPECT_EQ(by_hand.size, models_.at(0).size);
  // The check is run directly and not through the core, yet the core's listing then shows its
  // finding, so the result is kept where both can see it.
  auto found = ai::download::check(data_, models_.at(0));
  ASSERT_FALSE(found);
  EXPECT_EQ(core_->local_models().at(0).state,
            (ModelState{ModelState::Ready{true, 485 * 1024, found.error().text()}}));
  // Replacing the file drops the earlier finding. An empty file is still listed as present and due
  // for a check, with size 0, and not as NotDownloaded.
  testing::write_file(placed, "");
  EXPECT_EQ(core_->local_models().at(0).state,
            (ModelState{ModelState::Ready{true, 0, std::nullopt}}));
}

// Removed while the file is being checked: the task's last word is the state on disk, and
// nothing is left there.
TEST_F(AiBridgeDownloadPeerTest, ARemovalDuringTheCheckLeavesNothing) {
  models_ = {entry("ok", digest_)};
  // The closure is stored in the listener, so it holds the core weakly; a shared pointer there
  // would keep the core alive for as long as the listener has the closure.
  std::weak_ptr<Core> core = core_;
  listener_->inside = [core](const CoreEvent& event) {
    const auto* changed = std::get_if<CoreEvent::ModelChanged>(&event.value);
    // Acting on the Verifying event places the removal after the last byte has arrived and before
    // the file is accepted as Ready.
    if (changed == nullptr || !is<ModelState::Verifying>(changed->state)) return;
    if (auto held = core.lock()) {
      EXPECT_TRUE(held->remove_model(changed->id));
    }
  };
  core_->download_model("gemma-4-e2b");
  int removed = 0;
  auto states = states_until([&](const ModelState& s) {
    // Two NotDownloaded states are expected, so the first does not end the wait. Failed, Paused or
    // Ready stops it at once, which makes a wrong ending show up in the checks below instead of
    // running into the timeout.
    if (is<ModelState::NotDownloaded>(s)) return ++removed == 2;
    return is<ModelState::Failed>(s) || is<ModelState::Paused>(s) || is<ModelState::Ready>(s);
  });
  // The removal's NotDownloaded, then the task's.
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(is<ModelState::NotDownloaded>(states.back()));
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(is<ModelState::NotDownloaded>(core_->local_models().at(0).state));
  // The whole folder is checked, not just the model's name, so a leftover partial file would be
  // noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(data_ / "models"));
}

TEST_F(AiBridgeDownloadPeerTest, AWrongDigestFailsAndLeavesNoModel) {
  // The digest has the right length, 64 hex characters for SHA-256, and the size matches, so the
  // download completes and fails on the digest comparison alone.
  models_ = {entry("ok", std::string(64, '0'))};
  core_->download_model("gemma-4-e2b");
  auto states = states_until([](const ModelState& s) { return is<ModelState::Failed>(s); });
  ASSERT_TRUE(is<ModelState::Failed>(states.back()));
  EXPECT_FALSE(std::get<ModelState::Failed>(states.back().value).message.empty());
  EXPECT_FALSE(is<ModelState::Ready>(core_->local_models().at(0).state));
}

}  // namespace
}  // namespace vorel::bridge
