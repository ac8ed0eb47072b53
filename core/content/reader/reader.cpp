// The reader's thread model: reads the conversation, fetches each source, inspects S/MIME, builds
// the invitation cards and hands everything to the renderer.
#include "core/content/reader/reader.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <tuple>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/render/render.h"
#include "core/content/smime/smime.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/sections.h"
#include "core/data/when/when.h"

namespace vorel::reader {

namespace {

using calendar::card::Card;
using calendar::card::EventCard;
using CardLists = std::vector<std::vector<Card>>;

// The sources of the messages, one after the other; a failed fetch gives an empty source.
asio::awaitable<std::vector<std::string>> fetch_sources(const std::vector<ThreadMessage>& messages,
                                                        const SourceFn& fetch) {
  // The result stays parallel to messages: a failed fetch still pushes an entry, because
  // open_thread later reads raws[i] for every message.
  std::vector<std::string> raws;
  raws.reserve(messages.size());
  for (const ThreadMessage& m : messages) {
    auto source = co_await fetch(m.id);
    raws.push_back(source ? std::move(*source) : std::string());
  }
  co_return raws;
}

}  // namespace

// Splits the looked-up rows into one subject for the conversation and one ThreadMessage per row,
// in row order. That order matters later, since expanded treats the final element as the one to
// open. A thread without rows gives an empty subject and an empty list, not an error.
Result<std::pair<std::string, std::vector<ThreadMessage>>> thread_messages(store::Connection& conn,
                                                                           model::ThreadId thread) {
  std::string subject;
  std::vector<ThreadMessage> messages;
  VOREL_ASSIGN(auto rows, store::lookups::thread_messages(conn, thread));
  for (auto& row : rows) {
    // The first non-empty subject wins: "", "Lunch", "Re: Lunch" gives "Lunch".
    if (subject.empty()) subject = std::move(row.subject);
    messages.push_back(ThreadMessage{row.id, std::move(row.from_name), std::move(row.from_addr),
                                     std::move(row.to_addrs), std::move(row.cc_addrs), row.date,
                                     std::move(row.snippet), row.flags, row.vip, row.account_id});
  }
  return std::pair(std::move(subject), std::move(messages));
}

// A message is open when it is last or its seen bit is clear. With three messages, index 2 is open
// whatever its flags, while indexes 0 and 1 are open only if unread. Adding to index rather than
// subtracting from count keeps a count of 0 from wrapping around.
bool expanded(std::size_t index, std::size_t count, model::Flags flags) {
  return index + 1 == count || (flags & model::flag::kSeen) == 0;
}

// Pairs cards[i] with messages[i] and stops at the shorter list. Items come out in message order,
// then card order, each carrying the open state of its message. One event card can add an
// invitation, a proposal, both or neither.
std::pair<std::vector<OpenInvitation>, std::vector<OpenProposal>> open_items(
    std::span<const ThreadMessage> messages, std::span<const std::vector<Card>> cards) {
  std::vector<OpenInvitation> invitations;
  std::vector<OpenProposal> proposals;
  for (std::size_t i = 0; i < messages.size() && i < cards.size(); ++i) {
    bool open = expanded(i, messages.size(), messages[i].flags);
    for (const Card& card : cards[i]) {
      const auto* event = std::get_if<EventCard>(&card);
      if (event == nullptr) continue;
      if (const auto& a = event->answering) {
        OpenInvitation inv;
        inv.message_id = a->message_id;
        inv.expanded = open;
        inv.answer = event->answer;
        inv.series_answer = event->series_answer;
        // Without an occurrence, both fields keep the defaults of OpenInvitation.
        if (a->occurrence) {
          inv.occurrence_day = a->occurrence->day;
          inv.one_occurrence = a->occurrence->one_occurrence;
        }
        inv.organizer = a->organizer;
        inv.new_time = a->proposals;
        invitations.push_back(std::move(inv));
      }
      // A proposal is listed only when it names a message id, since OpenProposal is built from
      // that id.
      if (event->proposed && event->proposed->message_id)
        proposals.push_back({event->proposed->proposer, *event->proposed->message_id, open});
    }
  }
  return {std::move(invitations), std::move(proposals)};
}

std::vector<std::string> image_senders(std::span<const ThreadMessage> messages,
                                       std::span<const uint32_t> remote) {
  std::vector<std::string> senders;
  for (std::size_t i = 0; i < messages.size() && i < remote.size(); ++i)
    if (remote[i] != 0 && !messages[i].from_addr.empty()) senders.push_back(messages[i].from_addr);
  std::sort(senders.begin(), senders.end());
  senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  return senders;
}

// Works in three steps on the pool: read the accounts' own addresses, search the sources for
// invitations without holding a connection, then read the store again to turn what was found into
// cards. The result has one list per message, empty where there is no invitation.
asio::awaitable<Result<CardLists>> invitation_cards(const root::Vorel& core,
                                                    asio::thread_pool& pool,
                                                    const std::vector<ThreadMessage>& messages,
                                                    const std::vector<std::string>& raws) {
  auto addresses = co_await core.store().read_async(
      pool, [](store::Connection& conn) -> Result<std::vector<std::string>> {
        VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
        std::vector<std::string> out;
        for (auto& a : accounts) out.push_back(std::move(a.address));
        return out;
      });
  VOREL_CO_TRY(addresses);

  using Found = std::vector<std::vector<calendar::invitation::Invitation>>;
  auto found = co_await runtime::run_blocking(pool, [&]() -> Result<Found> {
    Found out;
    // A message without a source is searched as empty text, so that found keeps one entry per
    // message for the indexing below.
    for (std::size_t i = 0; i < messages.size(); ++i)
      out.push_back(calendar::invitation::find(i < raws.size() ? raws[i] : "", *addresses));
    return out;
  });
  VOREL_CO_TRY(found);

  bool any = std::any_of(found->begin(), found->end(), [](const auto& f) { return !f.empty(); });
  // Skips the second store read, yet still returns an empty list for each message, because
  // open_thread indexes cards by message.
  if (!any) co_return CardLists(messages.size());

  auto cards =
      co_await core.store().read_async(pool, [&](store::Connection& conn) -> Result<CardLists> {
        // Time and zone are taken once, so all cards of the conversation are built against the
        // same moment.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        std::string zone = calendar::tz::here();
        CardLists out;
        for (std::size_t i = 0; i < messages.size(); ++i) {
          calendar::card::Context context{
              *addresses, messages[i].from_addr, messages[i].id, messages[i].account_id, now,
              zone,       core.blobs()};
          VOREL_ASSIGN(auto list, calendar::card::cards(conn, (*found)[i], context));
          out.push_back(std::move(list));
        }
        return out;
      });
  co_return cards;
}

// Sources, senders, dates, protections and cards are all indexed like detail.messages, and the
// render step joins them by index. A failed step ends the coroutine with its error, except a
// source fetch, which leaves that message's source empty.
asio::awaitable<Result<ThreadDetail>> open_thread(const root::Vorel& core, asio::thread_pool& pool,
                                                  const SourceFn& source,
                                                  const model::ThreadId& thread,
                                                  const std::string& app_css, int64_t utc_offset) {
  // Reference parameters are not copied into a coroutine's frame, so the caller must keep core,
  // pool, source and app_css alive until this finishes. The thread id is copied here and not read
  // through the reference again.
  model::ThreadId id = thread;
  auto read = co_await core.store().read_async(
      pool, [id](store::Connection& conn) { return thread_messages(conn, id); });
  VOREL_CO_ASSIGN(auto subject_and_messages, std::move(read));
  ThreadDetail detail;
  detail.thread_id = id;
  detail.subject = std::move(subject_and_messages.first);
  detail.messages = std::move(subject_and_messages.second);
  // Refers into detail, so the list must not be changed or moved away before the last use below.
  const std::vector<ThreadMessage>& messages = detail.messages;

  std::vector<std::string> raws = co_await fetch_sources(messages, source);

  std::vector<std::string> senders, dates;
  for (const ThreadMessage& m : messages) {
    senders.push_back(m.from_name.empty() ? m.from_addr : m.from_name);
    dates.push_back(when::format_date(m.date, utc_offset));
  }
  auto protections =
      co_await runtime::run_blocking(pool, [&]() -> Result<std::vector<smime::Protection>> {
        std::vector<smime::Protection> out;
        for (std::size_t i = 0; i < messages.size(); ++i)
          out.push_back(smime::inspect(raws[i], messages[i].from_addr));
        return out;
      });
  VOREL_CO_TRY(protections);

  auto cards_read = co_await invitation_cards(core, pool, messages, raws);
  VOREL_CO_ASSIGN(CardLists cards, std::move(cards_read));
  std::tie(detail.invitations, detail.proposals) = open_items(messages, cards);

  auto rendered = co_await runtime::run_blocking(pool, [&]() -> Result<render::Rendered> {
    std::vector<render::MessageView> views;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const ThreadMessage& m = messages[i];
      views.push_back({senders[i], m.to_addrs, dates[i], m.snippet, raws[i], cards[i], m.id,
                       (*protections)[i], expanded(i, messages.size(), m.flags), m.vip});
    }
    return render::render_thread(views, app_css);
  });
  VOREL_CO_TRY(rendered);
  detail.html = std::move(rendered->html);
  detail.remote_per_message = std::move(rendered->remote_per_message);
  detail.remote_images = rendered->remote_images;
  detail.files_message_id = rendered->files_message_id;

  // Has to follow rendering, which supplies the remote image count of each message.
  std::vector<std::string> image_from = image_senders(messages, detail.remote_per_message);
  if (!image_from.empty()) {
    auto trusted = co_await core.store().read_async(
        pool, [&image_from](store::Connection& conn) -> Result<bool> {
          // One sender who is not trusted settles the answer for the whole conversation, so the
          // loop stops there.
          for (const std::string& address : image_from) {
            VOREL_ASSIGN(bool ok, store::sections::is_sender_trusted(conn, address));
            if (!ok) return false;
          }
          return true;
        });
    VOREL_CO_TRY(trusted);
    detail.images_trusted = *trusted;
    // Set only when a single distinct address is behind the images; with two or more it keeps its
    // default.
    if (image_from.size() == 1) detail.image_sender = image_from.front();
  }
  co_return detail;
}

}  // namespace vorel::reader
