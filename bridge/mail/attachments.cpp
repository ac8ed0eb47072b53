// What the reader's document links to and the commands around it: one attachment's bytes, the
// part behind an inline cid: image, Save all into a folder, file-type icons for attachment chips,
// and leaving the mailing list behind a conversation.
#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/core.h"
#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/file_icon/file_icon.h"
#include "core/content/render/render.h"
#include "core/content/rich/rich.h"
#include "core/content/unsubscribe/unsubscribe.h"
#include "core/data/store/mail/message_reads.h"
#include "core/protocols/providers/providers.h"

namespace vorel::bridge {

namespace {

// Copies by iterator, so zero bytes inside an attachment are kept, and a char of -1 becomes 255.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// Gets the whole raw message first and then decodes the one part asked for. An index with no
// attachment behind it is reported as NotFound. The body starts only when the awaitable is
// awaited, so the Core must still exist at that point.
asio::awaitable<std::expected<AttachmentData, CoreError>> Core::attachment(int64_t message_id,
                                                                           uint32_t index) {
  // A copy in the coroutine's frame, so the calls below do not depend on a reference into the Core
  // while the coroutine is suspended.
  const root::Vorel root = *vorel_;
  auto raw = co_await providers::message_source(root, runtime_->blocking(),
                                                model::MessageId{message_id}, context_);
  if (!raw) co_return std::unexpected(to_core_error(raw.error()));
  auto part = render::attachment_bytes(*raw, index);
  if (!part)
    co_return std::unexpected(to_core_error(Error::not_found(fmt::format("attachment {}", index))));
  co_return AttachmentData{std::move(part->name), std::move(part->mime_type),
                           bytes_of(part->bytes)};
}

// Follows attachment(), but finds the part by its content id, and an id that matches no part is
// NotFound.
asio::awaitable<std::expected<AttachmentData, CoreError>> Core::inline_image(
    int64_t message_id, std::string content_id) {
  const root::Vorel root = *vorel_;
  auto raw = co_await providers::message_source(root, runtime_->blocking(),
                                                model::MessageId{message_id}, context_);
  if (!raw) co_return std::unexpected(to_core_error(raw.error()));
  auto part = render::inline_part(*raw, content_id);
  if (!part)
    co_return std::unexpected(
        to_core_error(Error::not_found(fmt::format("inline image {}", content_id))));
  // The name stays empty: the document refers to the image by content id, so only the type and the
  // bytes are filled in.
  co_return AttachmentData{"", std::move(part->mime_type), bytes_of(part->bytes)};
}

// Returns the paths actually written, which the renderer chooses inside the given folder.
asio::awaitable<std::expected<std::vector<std::string>, CoreError>> Core::save_attachments(
    int64_t message_id, std::string directory) {
  const root::Vorel root = *vorel_;
  asio::thread_pool& pool = runtime_->blocking();
  const model::MessageId id{message_id};
  auto raw = co_await providers::message_source(root, pool, id, context_);
  if (!raw) co_return std::unexpected(to_core_error(raw.error()));
  // Decoding and writing files is blocking work.
  // Lambdas as named locals: GCC 12 may destroy a temporary inside co_await twice.
  auto save = [raw = std::move(*raw), id, folder = std::filesystem::path(directory)] {
    // Runs on a pool thread. The closure owns the message, the id and the folder, so it needs
    // nothing from the Core or from this coroutine's frame.
    return render::save_listed(raw, id, folder);
  };
  auto written = co_await runtime::run_blocking(pool, std::move(save));
  if (!written) co_return std::unexpected(to_core_error(written.error()));
  std::vector<std::string> paths;
  // A native path is raw bytes and need not be valid UTF-8, while the front end takes text, so the
  // conversion may lose such bytes.
  for (const auto& path : *written) paths.push_back(text::lossy_utf8(path.native()));
  co_return paths;
}

std::string Core::file_icon_svg(std::string name, std::string mime_type, std::string outline) {
  return file_icon::svg(name, mime_type, outline);
}

// Finds the message that speaks for the list, reads its source and follows the one way out that
// unsubscribe::method() picks: a web request, an email or a page for the user to open. The engine
// must be running whichever way is chosen, although only the email uses it.
asio::awaitable<std::expected<UnsubscribeResult, CoreError>> Core::unsubscribe(int64_t thread_id) {
  auto running = running_engine();
  if (!running) co_return std::unexpected(running.error());
  // This share keeps the engine alive across every suspension below, even if the Core lets go of
  // it meanwhile.
  std::shared_ptr<engine::Engine> engine = std::move(*running);
  const root::Vorel root = *vorel_;
  asio::thread_pool& pool = runtime_->blocking();
  const model::ThreadId thread{thread_id};
  auto pick = [thread](store::Connection& conn) {
    return store::lookups::unsubscribe_source(conn, thread);
  };
  auto chosen = co_await root.store().read_async(pool, std::move(pick));
  if (!chosen) co_return std::unexpected(to_core_error(chosen.error()));
  // Two layers: the outer one holds a store error, the inner one is empty when the conversation
  // has no message from a list. The latter is a normal answer, not a failure.
  if (!*chosen) co_return UnsubscribeResult{UnsubscribeResult::NotAList{}};
  // The message is read for its unsubscribe data, the account sends the email if one is needed,
  // and the list is what the results name.
  auto [message, account, list] = std::move(**chosen);

  auto raw = co_await providers::message_source(root, pool, message, context_);
  if (!raw) co_return std::unexpected(to_core_error(raw.error()));
  const auto way = unsubscribe::method(*raw);
  if (!way) co_return UnsubscribeResult{UnsubscribeResult::NotAList{}};

  if (const auto* one_click = std::get_if<unsubscribe::OneClick>(&*way)) {
    net::OneClickOptions options;
    {
      // The lock covers the copy alone. Held across the co_await below, it would block
      // set_one_click_options() for the whole request and might be released on a different thread,
      // which std::mutex forbids.
      std::lock_guard lock(one_click_mutex_);
      options = one_click_options_;
    }
    // Both values are captured by copy because the request runs on a pool thread.
    auto post = [url = one_click->url, options] { return net::post_one_click(url, options); };
    auto posted = co_await runtime::run_blocking(pool, std::move(post));
    if (!posted) co_return std::unexpected(to_core_error(posted.error()));
    co_return UnsubscribeResult{UnsubscribeResult::Unsubscribed{list}};
  }
  if (const auto* mail = std::get_if<unsubscribe::Mail>(&*way)) {
    model::Compose draft;
    // The request leaves from the account the list writes to, since that is the address it knows.
    draft.account_id = account;
    draft.to = mail->to;
    draft.subject = mail->subject;
    // The list reads the body as plain text; escaped, it leaves exactly as the link gave it.
    draft.body = rich::escape(mail->body.value_or(""));
    // Handed to the pool because send() blocks; the closure holds its own share of the engine and
    // its own draft.
    auto send = [engine, draft] { return engine->send(draft, std::nullopt, std::nullopt); };
    auto queued = co_await runtime::run_blocking(pool, std::move(send));
    if (!queued) co_return std::unexpected(to_core_error(queued.error()));
    co_return UnsubscribeResult{UnsubscribeResult::Emailed{list, mail->to}};
  }
  // Only Web is left here. A new kind of method without a branch above would make std::get throw
  // at run time, not fail the build.
  const auto& page = std::get<unsubscribe::Web>(*way);
  co_return UnsubscribeResult{UnsubscribeResult::OpenPage{list, page.url}};
}

// Applies to requests that copy the options afterwards; one already under way keeps its own.
void Core::set_one_click_options(net::OneClickOptions options) {
  std::lock_guard lock(one_click_mutex_);
  one_click_options_ = std::move(options);
}

}  // namespace vorel::bridge
