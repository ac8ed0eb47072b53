// The reader's thread model: reads the conversation, fetches each source, inspects S/MIME, builds
// the invitation cards and hands everything to the renderer.
#include "core/reader/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <tuple>

#include "core/calendar/invitation/find.h"
#include "core/calendar/tz/tz.h"
#include "core/imap/sync.h"
#include "core/render/render.h"
#include "core/runtime/runtime.h"
#include "core/smime/smime.h"
#include "core/store/accounts.h"
#include "core/store/sections.h"
#include "core/store/sql_model.h"
#include "core/text/unicode.h"

namespace vorel::reader {

namespace {

using calendar::card::Card;
using calendar::card::EventCard;
using CardLists = std::vector<std::vector<Card>>;

// Turns one stored thread into what the reader shows: message fields, invitation cards, open
// answers and rendered HTML. open_thread drives it: it reads the rows with thread_messages,
// fetches the raw sources, inspects S/MIME, builds cards, renders, and last asks the store about
// the senders of remote images. The lists passed between these steps (sources, names, dates,
// protections, cards) are parallel to the message list, so index i means the same message in each
// of them. Store reads, parsing and rendering run on the blocking pool, and the coroutine waits
// for each step before starting the next.
constexpr std::string_view kMessagesSql =
    "SELECT id, from_name, from_addr, to_addrs, cc_addrs, date, snippet, flags, subject, "
    "message_id, EXISTS (SELECT 1 FROM vip v WHERE v.address = message.from_addr), account_id "
    "FROM message WHERE thread_id = ?1 ORDER BY id";

// Rounds the quotient down, where C++ division rounds toward zero: -1 / 146097 is 0, but floor_div
// gives -1. civil_from_days needs this so that its day within the era stays non-negative for early
// dates.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
std::tuple<int64_t, unsigned, unsigned> civil_from_days(int64_t z) {
  // Shifts day 0 to 0000-03-01. With years starting in March the leap day falls at the end of a
  // year, so the month arithmetic below needs no leap case.
  z += 719468;
  // 400 Gregorian years hold exactly 146097 days, so each era repeats the same calendar. For z = 0
  // the shifted value 719468 gives era 4 and day 135080 within it.
  int64_t era = floor_div(z, 146097);
  auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 135080 gives (135080 - 92 + 3 - 0) / 365 =
  // 369, and the next line leaves day 306 of that March-based year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. Day 306 gives mp 10, day 1 and month 1.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1: 369 + 4 * 400 +
  // 1 = 1970.
  int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// The sources of the messages, one after the other; a failed fetch gives an empty source.
asio::awaitable<std::vector<std::string>> fetch_sources(
    const root::Vorel& core, asio::thread_pool& pool, const std::vector<ThreadMessage>& messages,
    const std::shared_ptr<const context::Context>& context) {
  std::vector<std::string> raws;
  raws.reserve(messages.size());
  for (const ThreadMessage& m : messages) {
    auto source = co_await imap::message_source(core, pool, m.id, context);
    // Something is pushed for a failed fetch too, because open_thread reads raws[i] for each
    // message without a bounds check. Skipping a failure would pair later messages with the wrong
    // source.
    raws.push_back(source ? std::move(*source) : std::string());
  }
  co_return raws;
}

}  // namespace

// Reads the thread in id order and drops repeated copies of a message. A thread without rows gives
// an empty subject and an empty list, not an error.
Result<std::pair<std::string, std::vector<ThreadMessage>>> thread_messages(store::Connection& conn,
                                                                           model::ThreadId thread) {
  std::string subject;
  std::vector<ThreadMessage> messages;
  std::set<std::string> seen;
  VOREL_ASSIGN(auto st, conn.prepare(kMessagesSql));
  VOREL_TRY(st.bind(thread));
  for (;;) {
    VOREL_ASSIGN(bool has, st.step());
    if (!has) break;
    store::Row row = st.row();
    VOREL_ASSIGN(auto message_id, row.get<std::optional<std::string>>(9));
    // The row with the lowest id wins among rows sharing a message_id. Rows where it is null are
    // all kept, since nothing shows them to be copies. A dropped row is also never considered for
    // the subject.
    if (message_id && !seen.insert(*message_id).second) continue;
    ThreadMessage m;
    VOREL_ASSIGN(m.id, row.get<model::MessageId>(0));
    VOREL_ASSIGN(m.from_name, row.get<std::string>(1));
    VOREL_ASSIGN(m.from_addr, row.get<std::string>(2));
    VOREL_ASSIGN(m.to_addrs, row.get<std::string>(3));
    VOREL_ASSIGN(m.cc_addrs, row.get<std::string>(4));
    VOREL_ASSIGN(m.date, row.get<int64_t>(5));
    VOREL_ASSIGN(m.snippet, row.get<std::string>(6));
    VOREL_ASSIGN(m.flags, row.get<model::Flags>(7));
    VOREL_ASSIGN(auto row_subject, row.get<std::string>(8));
    VOREL_ASSIGN(m.vip, row.get<bool>(10));
    VOREL_ASSIGN(m.account_id, row.get<model::AccountId>(11));
    // The first non-empty subject among the kept rows names the thread, so an opening message
    // without one does not leave the title blank.
    if (subject.empty()) subject = std::move(row_subject);
    messages.push_back(std::move(m));
  }
  return std::pair(std::move(subject), std::move(messages));
}

// Formats the time as day, month, year and 24-hour clock, after shifting it by utc_offset seconds.
std::string format_date(int64_t unix_seconds, int64_t utc_offset) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = 0;
  // A date at the very ends of the range stays there rather than wrapping around.
  if (__builtin_add_overflow(unix_seconds, utc_offset, &local))
    local =
        utc_offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  int64_t days = local / 86400, second = local % 86400;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a day repairs it: 0 with an offset of -3600 gives days 0 and second -3600, then -1
  // and 82800, shown as "31 Dec 1969, 23:00".
  if (second < 0) --days, second += 86400;
  auto [year, month, day] = civil_from_days(days);
  return fmt::format("{} {} {}, {:02}:{:02}", day, kMonths[month - 1], year, second / 3600,
                     second % 3600 / 60);
}

// The last message is open whatever its flags, and so is any message not yet seen. open_items and
// the rendering step both call this, which keeps the open state of an invitation in line with its
// message in the page.
bool expanded(std::size_t index, std::size_t count, model::Flags flags) {
  return index + 1 == count || (flags & model::flag::kSeen) == 0;
}

// Collects what can still be acted on from the cards: invitations to answer and proposed new
// times. One event card may add to both lists, and other kinds of card add to neither.
std::pair<std::vector<OpenInvitation>, std::vector<OpenProposal>> open_items(
    std::span<const ThreadMessage> messages, std::span<const std::vector<Card>> cards) {
  std::vector<OpenInvitation> invitations;
  std::vector<OpenProposal> proposals;
  // Stops at the shorter of the two spans, so messages without a card list contribute nothing.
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
        if (a->occurrence) {
          inv.occurrence_day = a->occurrence->day;
          inv.one_occurrence = a->occurrence->one_occurrence;
        }
        inv.organizer = a->organizer;
        inv.new_time = a->proposals;
        invitations.push_back(std::move(inv));
      }
      // A proposal is listed only when it carries a message id, because the entry refers to that
      // message.
      if (event->proposed && event->proposed->message_id)
        proposals.push_back({event->proposed->proposer, *event->proposed->message_id, open});
    }
  }
  return {std::move(invitations), std::move(proposals)};
}

// Gives the distinct senders of messages with a non-zero entry in remote, in lower case and
// sorted. Messages without a sender address are left out.
std::vector<std::string> image_senders(std::span<const ThreadMessage> messages,
                                       std::span<const uint32_t> remote) {
  std::vector<std::string> senders;
  for (std::size_t i = 0; i < messages.size() && i < remote.size(); ++i)
    if (remote[i] != 0 && !messages[i].from_addr.empty())
      senders.push_back(text::ascii_lower(messages[i].from_addr));
  std::sort(senders.begin(), senders.end());
  senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  return senders;
}

// Builds one card list per message in three steps: the accounts' addresses from the store, the
// invitations from the raw sources, then the cards from a second store read. Any failing step
// fails the whole call.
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
  // Parsing runs between the two store reads rather than inside one, so no connection is in use
  // during it. The lambda may capture by reference because the coroutine's frame stays alive while
  // it waits.
  auto found = co_await runtime::run_blocking(pool, [&]() -> Result<Found> {
    Found out;
    for (std::size_t i = 0; i < messages.size(); ++i)
      out.push_back(calendar::invitation::find(i < raws.size() ? raws[i] : "", *addresses));
    return out;
  });
  VOREL_CO_TRY(found);

  bool any = std::any_of(found->begin(), found->end(), [](const auto& f) { return !f.empty(); });
  // Without invitations the second store read is skipped. The result still has one empty list per
  // message, since open_thread reads cards[i].
  if (!any) co_return CardLists(messages.size());

  auto cards =
      co_await core.store().read_async(pool, [&](store::Connection& conn) -> Result<CardLists> {
        // The time and zone are taken once, so all cards of the thread are judged against the same
        // moment.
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

// Runs the stages in order, each on the results of those before. A failed store read, inspection,
// card build or rendering ends the call with that error, whereas a failed source fetch only leaves
// that message's source empty.
asio::awaitable<Result<ThreadDetail>> open_thread(const root::Vorel& core, asio::thread_pool& pool,
                                                  std::shared_ptr<const context::Context> context,
                                                  const model::ThreadId& thread,
                                                  const std::string& app_css, int64_t utc_offset) {
  model::ThreadId id = thread;
  auto read = co_await core.store().read_async(
      pool, [id](store::Connection& conn) { return thread_messages(conn, id); });
  VOREL_CO_ASSIGN(auto subject_and_messages, std::move(read));
  ThreadDetail detail;
  detail.thread_id = id;
  detail.subject = std::move(subject_and_messages.first);
  detail.messages = std::move(subject_and_messages.second);
  // Refers to the list inside detail, so it is bound after the move above. The list must not be
  // changed or moved from here on, as the later stages index it and refer to its elements.
  const std::vector<ThreadMessage>& messages = detail.messages;

  std::vector<std::string> raws = co_await fetch_sources(core, pool, messages, context);

  std::vector<std::string> senders, dates;
  for (const ThreadMessage& m : messages) {
    // A message without a sender name shows its address instead.
    senders.push_back(m.from_name.empty() ? m.from_addr : m.from_name);
    dates.push_back(format_date(m.date, utc_offset));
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
  // Works on the same cards the renderer receives below, so the open items and the page describe
  // the same invitations.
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

  // Has to follow the rendering, which is what supplies the remote entry of each message.
  std::vector<std::string> image_from = image_senders(messages, detail.remote_per_message);
  if (!image_from.empty()) {
    auto trusted = co_await core.store().read_async(
        pool, [&image_from](store::Connection& conn) -> Result<bool> {
          // One untrusted sender is enough to make the answer false for the whole thread, and the
          // loop stops there. With no remote images the query is skipped and images_trusted keeps
          // its initial value.
          for (const std::string& address : image_from) {
            VOREL_ASSIGN(bool ok, store::sections::is_sender_trusted(conn, address));
            if (!ok) return false;
          }
          return true;
        });
    VOREL_CO_TRY(trusted);
    detail.images_trusted = *trusted;
    // A single sender is named only when there is exactly one; with several, image_sender stays as
    // it was.
    if (image_from.size() == 1) detail.image_sender = image_from.front();
  }
  co_return detail;
}

}  // namespace vorel::reader
