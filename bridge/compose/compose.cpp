// Compose and drafts: a blank message, the answer to a conversation (with a forward's
// attachments copied out to files), and the saved drafts. What a reply holds and how a draft is
// stored are the core's; the bridge picks the sender of a blank message, finds a conversation's
// newest message and places a forward's files.
#include "bridge/compose/compose.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/core.h"
#include "core/base/runtime/runtime.h"
#include "core/content/compose/body.h"
#include "core/content/compose/build.h"
#include "core/content/compose/reply.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/outbox.h"
#include "core/protocols/providers/providers.h"

namespace vorel::bridge {

namespace {

using store::Connection;

ComposeFile to_compose_file(model::AttachmentFile file) {
  return ComposeFile{std::move(file.name), std::move(file.mime_type), std::move(file.path)};
}

model::AttachmentFile to_attachment_file(ComposeFile file) {
  return model::AttachmentFile{std::move(file.name), std::move(file.mime_type),
                               std::move(file.path)};
}

compose::ReplyMode to_core_mode(ReplyMode mode) {
  switch (mode) {
    case ReplyMode::ReplyAll:
      return compose::ReplyMode::ReplyAll;
    case ReplyMode::Forward:
      return compose::ReplyMode::Forward;
    case ReplyMode::Reply:
      break;
  }
  return compose::ReplyMode::Reply;
}

std::expected<int64_t, CoreError> converted(Result<int64_t> result) {
  if (!result) return std::unexpected(to_core_error(result.error()));
  return *result;
}

std::expected<void, CoreError> converted(Result<void> result) {
  if (!result) return std::unexpected(to_core_error(result.error()));
  return {};
}

}  // namespace

ComposeData to_compose_data(model::Compose c) {
  ComposeData d;
  if (c.account_id) d.account_id = c.account_id->value;
  d.to = std::move(c.to);
  d.cc = std::move(c.cc);
  d.bcc = std::move(c.bcc);
  d.subject = std::move(c.subject);
  d.body = std::move(c.body);
  d.in_reply_to = std::move(c.in_reply_to);
  d.references = std::move(c.references);
  if (c.replying_to) d.replying_to = c.replying_to->value;
  for (auto& file : c.attachments) d.attachments.push_back(to_compose_file(std::move(file)));
  d.draft_id = c.draft_id;
  return d;
}

model::Compose to_core_compose(ComposeData d) {
  model::Compose c;
  if (d.account_id) c.account_id = model::AccountId{*d.account_id};
  c.to = std::move(d.to);
  c.cc = std::move(d.cc);
  c.bcc = std::move(d.bcc);
  c.subject = std::move(d.subject);
  c.body = std::move(d.body);
  c.in_reply_to = std::move(d.in_reply_to);
  c.references = std::move(d.references);
  if (d.replying_to) c.replying_to = model::MessageId{*d.replying_to};
  for (auto& file : d.attachments) c.attachments.push_back(to_attachment_file(std::move(file)));
  c.draft_id = d.draft_id;
  return c;
}

std::vector<ComposeData> to_compose_data(std::vector<model::Compose> composes) {
  std::vector<ComposeData> out;
  out.reserve(composes.size());
  for (auto& c : composes) out.push_back(to_compose_data(std::move(c)));
  return out;
}

std::expected<ComposeData, CoreError> Core::new_compose() {
  auto accounts = vorel_->store().read([](Connection& c) { return store::accounts::accounts(c); });
  if (!accounts) return std::unexpected(to_core_error(accounts.error()));
  ComposeData blank;
  for (const model::Account& account : *accounts) {
    // A Microsoft 365 account has no SMTP host and so is never taken; a synthetic account
    // (no IMAP host) has no server to send through.
    if (account.smtp_host.empty() || account.provider() == model::Provider::Synthetic) continue;
    blank.account_id = account.id.value;
    blank.body = compose::opening(account.signature, "");
    break;
  }
  return blank;
}

asio::awaitable<std::expected<ComposeData, CoreError>> Core::reply_compose(int64_t thread_id,
                                                                           ReplyMode mode,
                                                                           int32_t utc_offset) {
  // The task's own copies: it may outlive the call that started it.
  root::Vorel vorel = *vorel_;
  std::shared_ptr<const context::Context> context = context_;
  asio::thread_pool& pool = runtime_->blocking();
  std::shared_ptr<std::mutex> forwards = forwards_mutex_;

  // An unknown or empty conversation has no newest message: the read fails, and so the call.
  auto newest = [thread = model::ThreadId{thread_id}](Connection& c) -> Result<model::MessageId> {
    auto id = store::lookups::newest_message(c, thread);
    if (!id && id.error().kind() == Error::Kind::NotFound)
      return std::unexpected(
          Error::database(fmt::format("thread {} has no message", thread.value)));
    return id;
  };
  auto id = co_await vorel.store().read_async(pool, newest);
  if (!id) co_return std::unexpected(to_core_error(id.error()));

  auto raw = co_await providers::message_source(vorel, pool, *id, context);
  if (!raw) co_return std::unexpected(to_core_error(raw.error()));

  compose::ReplyMode core_mode = to_core_mode(mode);
  auto build = [id = *id, raw = *raw, core_mode, utc_offset](Connection& c) {
    return compose::reply(c, id, raw, core_mode, utc_offset);
  };
  auto answer = co_await vorel.store().read_async(pool, std::move(build));
  if (!answer) co_return std::unexpected(to_core_error(answer.error()));

  if (mode == ReplyMode::Forward) {
    std::filesystem::path folder = vorel.dir() / "forwards" / std::to_string(id->value);
    // Two forwards of one message share its folder; one at a time empties and refills it, so
    // neither finds the other's files half written.
    auto copy = [raw = std::move(*raw), folder, forwards]() {
      std::lock_guard lock(*forwards);
      return compose::forward_attachments(raw, folder);
    };
    auto files = co_await runtime::run_blocking(pool, std::move(copy));
    if (!files) co_return std::unexpected(to_core_error(files.error()));
    answer->attachments = std::move(*files);
  }
  co_return to_compose_data(std::move(*answer));
}

std::expected<std::optional<ComposeData>, CoreError> Core::draft(int64_t draft_id) {
  auto found =
      vorel_->store().read([draft_id](Connection& c) { return store::outbox::draft(c, draft_id); });
  if (!found) return std::unexpected(to_core_error(found.error()));
  if (!*found) return std::optional<ComposeData>();
  return std::optional<ComposeData>(to_compose_data(std::move(**found)));
}

std::expected<std::vector<ComposeData>, CoreError> Core::drafts() {
  auto found = vorel_->store().read([](Connection& c) { return store::outbox::drafts(c); });
  if (!found) return std::unexpected(to_core_error(found.error()));
  return to_compose_data(std::move(*found));
}

std::expected<int64_t, CoreError> Core::save_draft(ComposeData compose) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(engine.error());
  return converted((*engine)->save_draft(to_core_compose(std::move(compose))));
}

std::expected<void, CoreError> Core::discard_draft(int64_t draft_id) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(engine.error());
  return converted((*engine)->discard_draft(draft_id));
}

}  // namespace vorel::bridge
