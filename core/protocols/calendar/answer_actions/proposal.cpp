// Declining a counter-proposal by mail.
#include "core/protocols/calendar/answer_actions/proposal.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/answer_ical/imip.h"
#include "core/content/calendar/card/card.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/outbox.h"
#include "core/protocols/providers/providers.h"

namespace vorel::calendar::proposal {

namespace inv = store::invitations;

asio::awaitable<Result<Declined>> decline(const root::Vorel& vorel, asio::thread_pool& pool,
                                          std::shared_ptr<const context::Context> context,
                                          vorel::model::MessageId message, model::Zone zone,
                                          int64_t now) {
  auto mail = co_await vorel.store().read_async(
      pool, [message](store::Connection& conn) { return inv::invitation_mail(conn, message); });
  if (!mail) co_return std::unexpected(mail.error());
  if (!*mail) co_return std::unexpected(Error::not_found(fmt::format("message {}", message.value)));
  const inv::InvitationMail known = **mail;
  auto raw = co_await providers::message_source(vorel, pool, message, context);
  if (!raw) co_return std::unexpected(raw.error());

  // The proposal as the message's card shows it: who proposed, and whether the user may decline.
  struct Ready {
    compose::Built built;
    std::string guest;
    bool replied = false;
  };
  auto build = [&vorel, &known, message, zone, now,
                raw = std::move(*raw)](store::Connection& conn) -> Result<Ready> {
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    std::vector<std::string> own;
    for (const auto& a : accounts) own.push_back(a.address);
    VOREL_ASSIGN(auto account, store::accounts::account(conn, known.account_id));
    const auto found = invitation::find(raw, own);
    const card::Context about{own,
                              known.from_addr,
                              message,
                              known.account_id,
                              std::chrono::sys_seconds(std::chrono::seconds(now)),
                              zone.is_floating() ? std::string("UTC") : std::string(zone.name()),
                              vorel.blobs()};
    VOREL_ASSIGN(auto cards, card::cards(conn, found, about));
    const card::EventCard* shown = nullptr;
    for (const card::Card& c : cards)
      if (const auto* e = std::get_if<card::EventCard>(&c); e && e->proposed) {
        shown = e;
        break;
      }
    if (!shown) return std::unexpected(Error::other("This message has no proposal to decline."));
    const card::Proposed& proposed = *shown->proposed;
    if (!proposed.message_id && !proposed.declined)
      return std::unexpected(
          Error::other("Only the meeting's organizer can decline this proposal."));
    if (proposed.address.empty())
      return std::unexpected(Error::other("The proposal names no guest."));
    auto text = invitation::part_text(raw, invitation::Method::Counter, proposed.uid,
                                      proposed.recurrence_id, zone);
    if (!text)
      return std::unexpected(Error::other("Vorel has no copy of this proposal to answer."));
    VOREL_ASSIGN(auto built,
                 rsvp::imip_decline_counter(*text, proposed.uid, proposed.recurrence_id,
                                            account.address, proposed.address, shown->title, zone));
    return Ready{std::move(built), proposed.proposer, proposed.declined};
  };
  auto ready = co_await vorel.store().read_async(pool, std::move(build));
  if (!ready) co_return std::unexpected(ready.error());
  auto blob = vorel.blobs().put(ready->built.raw);
  if (!blob) co_return std::unexpected(blob.error());

  auto queue = [message, now, account = known.account_id, blob = std::move(*blob),
                built = ready->built](store::Connection& conn) -> Result<bool> {
    // Looked up inside the write, so two declines at once queue one mail.
    VOREL_ASSIGN(auto reply, inv::calendar_answer_to(conn, message));
    if (reply) {
      if (reply->state != inv::ReplyMail::State::Queued) return false;
      VOREL_TRY(store::outbox::send_now(conn, reply->id, now));
      return true;
    }
    VOREL_TRY(store::outbox::queue_outbox(conn, account, std::nullopt, blob, built.message_id,
                                          built.sender, built.recipients, message, 0, now));
    return true;
  };
  auto waiting = co_await vorel.store().write_async(pool, std::move(queue));
  if (!waiting) co_return std::unexpected(waiting.error());

  const auto words = text::split_space(ready->guest);
  const std::string name = words.empty() ? std::string("the guest") : std::string(words.front());
  Declined out;
  out.text = ready->replied ? fmt::format("{}'s proposal was declined already.", name)
                            : fmt::format("Declined {}'s proposal. Vorel emailed {}.", name, name);
  if (*waiting) out.wake = known.account_id;
  co_return out;
}

}  // namespace vorel::calendar::proposal
