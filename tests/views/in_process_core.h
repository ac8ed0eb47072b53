// The front end's face of the core answered in this process by the core's own Core object, the
// bridge's records carried across by their own encoding: for view tests against real peers in
// which the test, not the wall clock, decides when time passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/state/testing/app_fixture.h"
#include "bridge-client/codec.h"
#include "bridge/testing/core_calls.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::views::peers {

using namespace std::chrono_literals;

// A record of one half as the other half's record, through the encoding both share.
template <class To, class From>
To toClient(const From& value) {
  // The bridge's writer makes the bytes and the client's reader takes them apart, so a field added
  // to one codec must be added to the other in the same place. r is given a pointer into w's
  // buffer, which is why w stays in scope until the read is done.
  bridge::Writer w;
  bridge::write(w, value);
  client::BufferReader r(w.written().data(), w.written().size());
  To out;
  client::read(r, out);
  return out;
}
// The way back, for arguments the front end passes in: the client's writer and the bridge's
// reader. To is named by the caller and must be default constructible, since read fills an object
// that already exists.
template <class To, class From>
To toCore(const From& value) {
  client::BufferWriter w;
  client::write(w, value);
  bridge::Reader r(w.data().data(), w.data().size());
  To out;
  bridge::read(r, out);
  return out;
}
// Converts one record at a time and keeps the order; an empty list gives an empty list.
template <class To, class From>
std::vector<To> allToClient(const std::vector<From>& values) {
  std::vector<To> out;
  for (const auto& v : values) out.push_back(toClient<To>(v));
  return out;
}

// Unwraps a core result for the overrides that return a plain value and so have no other way to
// report an error: it becomes a client::CoreError with the same message. Overrides with a done
// callback hand the error to the callback instead.
template <class T>
T orThrow(std::expected<T, bridge::CoreError> result) {
  if (!result) {
    std::visit([](const auto& e) { throw client::CoreError(client::CoreError::Failed{e.message}); },
               result.error().value);
  }
  // Reached with a value in hand, because the visitor above throws whichever kind of error it is
  // given.
  return std::move(*result);
}

// The front end's face of the core, answered by the core's own Core object.
class InProcessCore : public app::testing::QuietCore {
 public:
  // The overrides dereference core_ without a check and nothing sets it later, so pass a core here
  // before calling any of them.
  explicit InProcessCore(std::shared_ptr<bridge::Core> core = nullptr) : core_(std::move(core)) {}

  std::vector<client::AccountInfo> accounts() override {
    return allToClient<client::AccountInfo>(orThrow(core_->accounts()));
  }
  std::vector<client::MailboxInfo> mailboxes(int64_t accountId) override {
    return allToClient<client::MailboxInfo>(orThrow(core_->mailboxes(accountId)));
  }
  std::vector<client::ScheduledInfo> scheduled() override {
    return allToClient<client::ScheduledInfo>(orThrow(core_->scheduled()));
  }
  // body_spans gives its list directly, not an expected, so there is nothing for orThrow to
  // unwrap.
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    return allToClient<client::TextSpan>(core_->body_spans(std::move(body)));
  }
  std::string bodyMarkdown(std::vector<client::TextSpan> spans) override {
    std::vector<bridge::TextSpan> runs;
    // Converted by hand in a loop, as allToClient goes the other way.
    for (const auto& s : spans) runs.push_back(toCore<bridge::TextSpan>(s));
    return core_->body_markdown(std::move(runs));
  }
  std::string fileIconSvg(std::string name, std::string mimeType, std::string outline) override {
    return core_->file_icon_svg(std::move(name), std::move(mimeType), std::move(outline));
  }
  std::vector<client::PersonInfo> suggestAddresses(std::string typed,
                                                   std::optional<int64_t> accountId,
                                                   std::string recipients) override {
    return allToClient<client::PersonInfo>(
        orThrow(core_->suggest_addresses(std::move(typed), accountId, std::move(recipients))));
  }
  std::string swapSignature(std::string body, std::optional<int64_t> from,
                            std::optional<int64_t> to) override {
    return orThrow(core_->swap_signature(std::move(body), from, to));
  }
  // Blocks until the core's coroutine has finished and calls done before returning, on the
  // caller's thread. A caller must therefore be ready for its callback to run inside this call.
  void replyCompose(int64_t threadId, client::ReplyMode mode, int32_t utcOffset,
                    std::function<void(client::Outcome<client::ComposeData>)> done) override {
    // The mode crosses as its bare number, not through the codec, so both ReplyMode enums must
    // give the same value to the same mode.
    auto made = bridge::fixture::wait(
        *core_, core_->reply_compose(threadId, static_cast<bridge::ReplyMode>(mode), utcOffset));
    if (!made) {
      done(std::unexpected(client::CoreError(client::CoreError::Failed{made.error().message()})));
      return;
    }
    done(toClient<client::ComposeData>(*made));
  }
  int64_t saveDraft(client::ComposeData compose) override {
    return orThrow(core_->save_draft(toCore<bridge::ComposeData>(compose)));
  }
  void discardDraft(int64_t draftId) override {
    // Success carries nothing to hand back, so the result is just tested and an error thrown, in
    // place of orThrow, which returns a value.
    if (auto done = core_->discard_draft(draftId); !done)
      throw client::CoreError(client::CoreError::Failed{done.error().message()});
  }
  int64_t send(client::ComposeData compose, std::optional<int64_t> sendAt,
               std::optional<int64_t> remindAt) override {
    return orThrow(core_->send(toCore<bridge::ComposeData>(compose), sendAt, remindAt));
  }
  // The pattern of the callback overrides from here on: wait runs the core's coroutine to its end,
  // outcome turns the result into the front end's type, and done gets it before the method
  // returns.
  void openThread(int64_t threadId, std::string appCss, int32_t utcOffset,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    done(outcome<client::ThreadView>(
        wait(core_->open_thread(threadId, std::move(appCss), utcOffset))));
  }
  void answerInvitation(int64_t messageId, client::InvitationAnswer answer,
                        client::AnswerOptions options,
                        std::function<void(client::Outcome<std::string>)> done) override {
    done(outcome<std::string>(
        wait(core_->answer_invitation(messageId, toCore<bridge::InvitationAnswer>(answer),
                                      toCore<bridge::AnswerOptions>(options)))));
  }
  void proposeNewTime(int64_t messageId, client::InvitationAnswer answer, int64_t start,
                      int64_t end, std::string note,
                      std::function<void(client::Outcome<std::string>)> done) override {
    done(outcome<std::string>(wait(core_->propose_new_time(
        messageId, toCore<bridge::InvitationAnswer>(answer), start, end, std::move(note)))));
  }
  void declineProposal(int64_t messageId,
                       std::function<void(client::Outcome<std::string>)> done) override {
    done(outcome<std::string>(wait(core_->decline_proposal(messageId))));
  }
  void addChoices(
      int64_t messageId,
      std::function<void(client::Outcome<std::vector<client::AddChoice>>)> done) override {
    auto choices = wait(core_->add_choices(messageId));
    // outcome serves the error path here; a list that did arrive is converted record by record
    // below.
    if (!choices) return done(outcome<std::vector<client::AddChoice>>(std::move(choices)));
    done(allToClient<client::AddChoice>(*choices));
  }
  void addToCalendar(int64_t messageId, std::optional<int64_t> calendarId,
                     std::function<void(client::Outcome<std::string>)> done) override {
    done(outcome<std::string>(wait(core_->add_to_calendar(messageId, calendarId))));
  }
  void removeCancelled(int64_t messageId,
                       std::function<void(client::Outcome<std::string>)> done) override {
    done(outcome<std::string>(wait(core_->remove_cancelled(messageId))));
  }
  void findTimeForInvitation(
      int64_t messageId, uint32_t days,
      std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    done(outcome<client::FindTimeOutcome>(wait(core_->find_time_for_invitation(messageId, days))));
  }
  std::vector<client::FindTimeSlot> findTimeSlots(client::FindTimeInfo info,
                                                  int64_t minutes) override {
    return allToClient<client::FindTimeSlot>(
        orThrow(core_->find_time_slots(toCore<bridge::FindTimeInfo>(info), minutes)));
  }
  client::CalendarList calendars() override {
    // The list is a single record to the codec, so toClient carries it across whole.
    return toClient<client::CalendarList>(orThrow(core_->calendars()));
  }
  // Three endings: an error throws, nullopt means the core had no message to give back, and
  // otherwise the message returns as a compose record that can be edited again.
  std::optional<client::ComposeData> cancelSend(int64_t token) override {
    auto back = orThrow(core_->cancel_send(token));
    if (!back) return std::nullopt;
    return toClient<client::ComposeData>(*back);
  }

 private:
  template <class T>
  T wait(asio::awaitable<T> call) {
    // The qualified name is needed: a bare wait would find this member and not the bridge's
    // helper.
    return bridge::fixture::wait(*core_, std::move(call));
  }
  // A core result as the front end's: the record carried across, or the error's text.
  template <class To, class T>
  static client::Outcome<To> outcome(std::expected<T, bridge::CoreError> result) {
    if (!result)
      return std::unexpected(
          client::CoreError(client::CoreError::Failed{result.error().message()}));
    // A type that both halves share is moved straight through. For answerInvitation To and T are
    // both std::string, so the codec is left out and toClient is not even instantiated for it.
    if constexpr (std::is_same_v<To, T>)
      return std::move(*result);
    else
      return toClient<To>(*result);
  }

  // Shared with the fixture that opened it, so the core stays alive for as long as the app model
  // still holds this object.
  std::shared_ptr<bridge::Core> core_;
};

// Drops what the core tells its listener. MailPeer opens its core with one and learns of sent mail
// and failed syncs through engine_events instead.
class Quiet : public bridge::CoreListener {
 public:
  void on_event(const bridge::CoreEvent&) override {}
};

// Polls done about every 10 ms against the real steady clock, so the limit holds even while the
// virtual clock stands still. done is called repeatedly and should be cheap and free of side
// effects.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit catches a condition that came true during the final sleep. With
  // a limit of 0 the loop is skipped and this is the one check made.
  return done();
}

// Alice's account over a real Dovecot and SMTP sink, her core's engine running on a virtual
// clock, and the app model over that core.
class MailPeer : public app::testing::AppFixture {
 protected:
  // Starts the peers with `inbox` delivered to alice, and the core and model once the first round
  // has brought every message in; `thread_` is the newest conversation.
  void startPeers(const std::vector<std::string>& inbox, const std::string& signature = "") {
    // The peers come first because the account row needs their ports. A failed ASSERT ends this
    // function alone, so a SetUp that calls it must check HasFatalFailure() and IsSkipped() before
    // using the model.
    dovecot_ = vorel::testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(vorel::testing::Dovecot::failure());
    sink_ = vorel::testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(vorel::testing::SmtpSink::failure());
    // Delivered before the core starts, so the mail is already waiting for its first round.
    ASSERT_TRUE(dovecot_->deliver_inbox("alice", inbox).has_value());

    // The engine without the calendar scheduler, AI or the collection of message files; the test
    // hears its events.
    bridge::OpenOptions options{.context = context_,
                                .ai = false,
                                .calendars = false,
                                .blob_collection_delay = std::chrono::seconds(1'000'000)};
    options.engine_events = [this](const engine::Event& e) {
      // Guards sent_, which the test reads through sent() while the engine may be adding to it.
      std::lock_guard lock(mutex_);
      if (auto* sent = std::get_if<engine::event::Sent>(&e)) sent_.push_back(sent->subject);
      // A sync that fails marks the test as failed at once, even if a later round would succeed.
      if (auto* failed = std::get_if<engine::event::SyncFailed>(&e))
        ADD_FAILURE() << failed->message;
    };
    core_ = bridge::Core::open_in((dir_.path() / "data").string(), std::make_shared<Quiet>(),
                                  std::move(options))
                .value();
    // Must name the same folder as open_in above, or the account written here would be unknown to
    // the core.
    root_.emplace(root::Vorel::open(dir_.path() / "data").value());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    n.smtp_host = "127.0.0.1";
    n.smtp_port = sink_->plain_port();
    account_ =
        root_->store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    // The password is filed under the reference that the inserted row came back with, so the
    // insert has to come first. It must match alice's login at the peers.
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));
    if (!signature.empty()) {
      ASSERT_TRUE(core_->set_signature(account_.id.value, signature));
    }
    // Started once account, password and signature are in place, so that the first round can
    // already log in.
    auto started = core_->start();
    ASSERT_TRUE(started) << started.error().message();
    const bridge::ListSort newest{bridge::SortKey::Date, false};
    // A query that fails counts as 0 and is tried again. The inbox needs at least one message:
    // with none, 0 equals 0 at once and at(0) below throws on the empty page.
    ASSERT_TRUE(eventually([&] {
      return core_->query_count("in:inbox").value_or(0) == static_cast<uint32_t>(inbox.size());
    }));
    thread_ = core_->query_page("in:inbox", newest, 0, 1).value().at(0).thread_id;
    // The app model comes last, when the inbox is complete.
    start(std::make_shared<InProcessCore>(core_));
  }

  // Handling Qt's events can queue new work for the model, which the second runUntilIdle picks up;
  // with a single pass a test could look at the view too early.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  // The messages the SMTP sink has received, as files.
  std::vector<std::filesystem::path> delivered() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a mail folder that does not exist yet reads as no messages instead of
    // throwing. The .json file beside each message is passed over.
    for (const auto& e : std::filesystem::directory_iterator(sink_->dir() / "mail", ec))
      if (e.path().extension() == ".eml") out.push_back(e.path());
    // The order is that of the path text, since a directory lists its entries in no set order. As
    // text, 10.eml comes before 2.eml, so with ten or more messages the position does not tell the
    // order of arrival.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> sent() {
    // Returns a copy made under the lock, so the caller can compare it while the engine goes on
    // adding.
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Declared ahead of core_ and root_ and so destroyed after them: the folder goes once the
  // fixture has let go of both.
  vorel::testing::TempDir dir_;
  std::unique_ptr<vorel::testing::Dovecot> dovecot_;
  std::unique_ptr<vorel::testing::SmtpSink> sink_;
  // Begins at the machine's present time; from there the tests move it on with advance.
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  // Built from clock_, so it has to stay declared after it: members are initialised in the order
  // they are declared.
  std::shared_ptr<context::Context> context_ = vorel::testing::test_context(clock_);
  std::shared_ptr<bridge::Core> core_;
  std::optional<root::Vorel> root_;  // the same folder, for the test's own writes
  model::Account account_;
  int64_t thread_ = 0;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace vorel::views::peers
