// Three steps of a round that carry local work to the server: the replay of queued operations,
// the sending of due outbox messages, and the filing of copies of what was sent into the Sent
// mailbox. Operations, sends and filings all give up after their fifth failed attempt.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/runtime/runtime.h"
#include "core/content/mime/mime.h"
#include "core/data/store/mail/ops.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"

namespace vorel::engine {
namespace {

namespace ops = store::ops;
namespace outbox = store::outbox;
using store::Connection;

// The fifth failed attempt is the last. The sum wraps like the stored unsigned count does.
bool gives_up(uint32_t attempts) { return static_cast<uint32_t>(attempts + 1u) >= 5; }

// What the user reads when a send has failed for good: the error, then what became of the mail.
std::string final_notice(std::string_view error, bool draft_reopened) {
  std::string text(error);
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  text += draft_reopened ? " The message was not sent; it is back in Drafts."
                         : " The message was not sent.";
  return text;
}

}  // namespace

asio::awaitable<Result<void>> Steps::replay_ops(const model::Account& account, sync::Provider& link,
                                                RoundState& state) {
  for (;;) {
    auto claim = [id = account.id](Connection& c) { return ops::claim_op(c, id); };
    VOREL_CO_ASSIGN(std::optional<ops::Op> op,
                    co_await vorel_.store().write_async(pool(), std::move(claim)));
    if (!op) co_return Result<void>{};
    Result<std::vector<model::MailboxId>> touched = co_await link.apply_op(*op);
    if (touched) {
      state.sync_set.insert(touched->begin(), touched->end());
      auto finish = [id = op->id](Connection& c) { return ops::finish_op(c, id); };
      VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(finish)));
      continue;
    }

    Error failure = std::move(touched).error();
    std::string text = failure.text();
    if (!gives_up(op->attempts)) {
      // The round stops here, so the worker's back-off spaces out the retries.
      auto count = [id = op->id, text](Connection& c) {
        return ops::fail_attempt(c, id, text, false);
      };
      VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(count)));
      co_return std::unexpected(std::move(failure));
    }
    auto give_up = [op = *op, text](Connection& c) -> Result<void> {
      VOREL_TRY(ops::revert_local(c, op));
      return ops::fail_attempt(c, op.id, text, true);
    };
    VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(give_up)));
    emit(event::ActionFailed{text});
    emit(event::ListsChanged{});
  }
}

asio::awaitable<Result<void>> Steps::send_outbox(const model::Account& account,
                                                 sync::Provider& link, RoundState& state) {
  auto read_due = [id = account.id, now = clock().unix_now()](Connection& c) {
    return outbox::due_outbox(c, id, now);
  };
  VOREL_CO_ASSIGN(auto due, co_await vorel_.store().read_async(pool(), std::move(read_due)));

  for (const outbox::OutboxItem& item : due) {
    // Read before the claim: a missing file ends the round with the row still queued.
    auto read_file = [blobs = vorel_.blobs(), name = item.blob] { return blobs.get(name); };
    VOREL_CO_ASSIGN(std::string raw, co_await runtime::run_blocking(pool(), std::move(read_file)));
    // From here until its outcome is recorded the row is "sending", which a cancel cannot take
    // back. One cancelled since it was read is passed over.
    auto claim = [id = item.id](Connection& c) { return outbox::claim_outbox(c, id); };
    VOREL_CO_ASSIGN(bool claimed, co_await vorel_.store().write_async(pool(), std::move(claim)));
    if (!claimed) continue;

    Result<void> sent = co_await link.send(item, raw);
    if (sent) {
      // Should this write fail, the row stays "sending": the mail has gone, and a row left
      // queued would go out again in the next round. The copy for Sent is noted in the same
      // write and filed later, unless the server files its own.
      auto record = [item, account_id = account.id,
                     files_copy = !link.files_sent_mail()](Connection& c) -> Result<void> {
        VOREL_TRY(outbox::outbox_sent(c, item));
        if (files_copy) VOREL_TRY(outbox::add_sent_copy(c, item.id));
        if (!item.replying_to) return {};
        ops::OpKind answered = ops::OpKind::Flags{model::flag::kAnswered, 0};
        std::array ids{*item.replying_to};
        VOREL_ASSIGN(auto changed, ops::apply_local(c, answered, ids));
        if (!changed.empty()) VOREL_TRY(ops::insert_op(c, account_id, answered, changed));
        return {};
      };
      VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(record)));
      emit(event::Sent{account.id, mime::parse_envelope(raw).subject});
      state.sent.push_back(item);
      continue;
    }

    std::string text = sent.error().text();
    bool give_up = gives_up(item.attempts);
    auto record = [id = item.id, text, give_up,
                   now = clock().unix_now()](Connection& c) -> Result<bool> {
      VOREL_TRY(outbox::outbox_failed(c, id, text, give_up, now));
      if (!give_up) return false;
      return outbox::reopen_draft(c, id);
    };
    VOREL_CO_ASSIGN(bool reopened, co_await vorel_.store().write_async(pool(), std::move(record)));
    emit(event::SendFailed{give_up ? final_notice(text, reopened) : text});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Steps::file_sent_copies(const model::Account& account,
                                                      sync::Provider& link, RoundState& state) {
  VOREL_CO_ASSIGN(auto sent, co_await role_mailbox(account.id, model::MailboxRole::Sent));
  if (!sent) co_return Result<void>{};

  size_t appended = 0;
  for (const outbox::SentCopy& copy : state.copies) {
    // Many servers file what their SMTP side sent; the sync has then linked it already. The
    // same check finds a copy appended just before a crash kept us from noting it.
    auto check = [id = account.id, message_id = copy.message_id](Connection& c) {
      return outbox::in_sent(c, id, message_id);
    };
    VOREL_CO_ASSIGN(bool filed, co_await vorel_.store().read_async(pool(), std::move(check)));
    if (!filed) {
      // The queued message file goes in unchanged.
      auto read_file = [blobs = vorel_.blobs(), blob = copy.blob] { return blobs.get(blob); };
      auto raw = co_await runtime::run_blocking(pool(), std::move(read_file));
      Result<void> put;
      if (raw)
        put = co_await link.append_sent(*sent, *raw);
      else
        put = std::unexpected(std::move(raw).error());
      if (!put) {
        // A copy the server keeps refusing must not fail every round for good.
        bool give_up = gives_up(copy.attempts);
        auto count = [id = copy.outbox_id, give_up](Connection& c) {
          return outbox::sent_copy_failed(c, id, give_up);
        };
        VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(count)));
        if (!give_up) co_return std::unexpected(std::move(put).error());
        spdlog::warn("gave up filing a copy of sent message <{}>: {}", copy.message_id,
                     put.error().text());
        continue;
      }
      ++appended;
    }
    auto done = [id = copy.outbox_id](Connection& c) { return outbox::sent_copy_filed(c, id); };
    VOREL_CO_TRY(co_await vorel_.store().write_async(pool(), std::move(done)));
  }
  if (appended == 0) co_return Result<void>{};

  // The copies come back as ordinary messages of the Sent mailbox; they are not new mail.
  std::optional<sync::Scope> scope = sync::Scope{{sent->id}};
  sync::ProgressFn ignore = [](sync::SyncEvent) {};
  VOREL_CO_TRY(co_await link.sync(scope, ignore));
  emit(event::ListsChanged{});
  co_return Result<void>{};
}

}  // namespace vorel::engine
