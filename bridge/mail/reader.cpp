// The reader's methods: one conversation as the reader's document with what its banners and
// panels need, the choice to load a sender's remote images, and the body format as the rich-text
// editor's styled runs and back.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "bridge/mail/reader.h"
#include "core/content/reader/reader.h"
#include "core/content/rich/rich.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/sections.h"
#include "core/protocols/providers/providers.h"

namespace vorel::bridge {

namespace {

EventResponse event_response(calendar::card::Answer answer) {
  switch (answer) {
    case calendar::card::Answer::NotAnswered:
      return EventResponse::NeedsAction;
    case calendar::card::Answer::Accepted:
      return EventResponse::Accepted;
    case calendar::card::Answer::Maybe:
      return EventResponse::Tentative;
    case calendar::card::Answer::Declined:
      return EventResponse::Declined;
    case calendar::card::Answer::Delegated:
      return EventResponse::Delegated;
  }
  return EventResponse::NeedsAction;
}

}  // namespace

InvitationInfo invitation_info(const reader::OpenInvitation& open) {
  InvitationInfo info;
  info.message_id = open.message_id.value;
  info.expanded = open.expanded;
  if (open.answer) info.answer = event_response(*open.answer);
  // An invitation to one occurrence has no scope to choose, so no day to show for one.
  if (!open.one_occurrence) info.occurrence_day = open.occurrence_day;
  if (open.series_answer) info.series_answer = event_response(*open.series_answer);
  info.organizer = open.organizer;
  if (open.new_time && open.new_time->taken)
    info.new_time = TimeSlot{open.new_time->start, open.new_time->end};
  return info;
}

asio::awaitable<std::expected<ThreadView, CoreError>> Core::open_thread(int64_t thread_id,
                                                                        std::string app_css,
                                                                        int32_t utc_offset) {
  const root::Vorel root = *vorel_;
  asio::thread_pool& pool = runtime_->blocking();
  const auto context = context_;
  const reader::SourceFn source =
      [&root, &pool, context](model::MessageId id) -> asio::awaitable<Result<std::string>> {
    auto raw = co_await providers::message_source(root, pool, id, context);
    co_return raw;
  };
  const model::ThreadId thread{thread_id};
  auto detail = co_await reader::open_thread(root, pool, source, thread, app_css, utc_offset);
  if (!detail) co_return std::unexpected(to_core_error(detail.error()));
  // A named local: GCC 12 may destroy a temporary inside co_await twice.
  auto ask = [thread](store::Connection& conn) {
    return store::lookups::has_list_unsubscribe(conn, thread);
  };
  auto listed = co_await root.store().read_async(pool, std::move(ask));
  if (!listed) co_return std::unexpected(to_core_error(listed.error()));

  ThreadView view;
  view.thread_id = thread_id;
  view.subject = std::move(detail->subject);
  view.message_count = static_cast<uint32_t>(detail->messages.size());
  view.html = std::move(detail->html);
  view.remote_images = detail->remote_images;
  view.image_sender = detail->image_sender.value_or("");
  view.images_trusted = detail->images_trusted;
  view.mailing_list = *listed;
  if (detail->files_message_id) view.files_message_id = detail->files_message_id->value;
  for (const auto& open : detail->invitations) view.invitations.push_back(invitation_info(open));
  for (const auto& open : detail->proposals)
    view.proposals.push_back(ProposalInfo{open.message_id.value, open.proposer, open.expanded});
  co_return view;
}

std::expected<void, CoreError> Core::set_sender_trusted(std::string address, bool trusted) {
  auto done = vorel_->store().write([&](store::Connection& conn) {
    return store::sections::set_sender_trusted(conn, address, trusted);
  });
  if (!done) return std::unexpected(to_core_error(done.error()));
  return {};
}

std::vector<TextSpan> Core::body_spans(std::string body) {
  std::vector<TextSpan> out;
  const rich::Runs runs = rich::spans(body);
  out.reserve(runs.size());
  for (const rich::Run run : runs) {
    rich::Span span = run.span();
    out.push_back(
        TextSpan{std::move(span.text), span.bold, span.italic, span.strike, std::move(span.link)});
  }
  return out;
}

std::string Core::body_markdown(std::vector<TextSpan> spans) {
  std::vector<rich::Span> runs;
  runs.reserve(spans.size());
  for (auto& span : spans)
    runs.push_back(rich::Span{std::move(span.text), span.bold, span.italic, span.strike,
                              std::move(span.link)});
  return rich::markdown(runs);
}

}  // namespace vorel::bridge
