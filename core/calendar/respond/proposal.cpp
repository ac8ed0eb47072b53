// Declining a counter-proposal by mail.
#include "core/calendar/respond/proposal.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/calendar/invitation/find.h"
#include "core/calendar/rsvp/imip.h"
#include "core/store/accounts.h"
#include "core/store/invitations.h"
#include "core/store/outbox.h"
#include "core/text/unicode.h"

namespace vorel::calendar::proposal {

namespace inv = store::invitations;

Result<std::string> decline(const root::Vorel& vorel, vorel::model::MessageId message,
                            model::Zone zone, int64_t now) {
  struct Known {
    inv::InvitationMail mail;
    std::string me;
    std::vector<std::string> own;
  };
  auto read = [&](store::Connection& conn) -> Result<Known> {
    VOREL_ASSIGN(auto mail, inv::invitation_mail(conn, message));
    if (!mail) return std::unexpected(Error::not_found(fmt::format("message {}", message.value)));
    Known known{std::move(*mail), {}, {}};
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    for (const auto& a : accounts) {
      if (a.id == known.mail.account_id) known.me = a.address;
      known.own.push_back(a.address);
    }
    return known;
  };
  VOREL_ASSIGN(Known known, vorel.store().read(read));
  if (!known.mail.blob)
    return std::unexpected(Error::other("This message's text isn't downloaded yet."));
  VOREL_ASSIGN(std::string raw, vorel.blobs().get(*known.mail.blob));

  const auto found = invitation::find(raw, known.own);
  auto it = std::ranges::find_if(found, [](const invitation::Invitation& i) {
    return i.method == invitation::Method::Counter;
  });
  if (it == found.end())
    return std::unexpected(Error::other("This message has no proposal to decline."));
  const model::EventData& proposed = it->event;
  auto guest = std::ranges::find_if(proposed.attendees, [](const auto& a) { return !a.is_me; });
  const std::string proposer =
      guest == proposed.attendees.end() ? std::string() : guest->person.address;
  const std::string guest_text = guest == proposed.attendees.end() ? std::string()
                                 : guest->person.name.empty()      ? guest->person.address
                                                                   : guest->person.name;

  // Only the meeting's organizer declines: the user's own calendar copy says who that is, else
  // the proposal itself.
  auto organized = vorel.store().read([&](store::Connection& conn) -> Result<bool> {
    VOREL_ASSIGN(auto copy,
                 inv::stored_event(conn, proposed.uid, std::nullopt, known.mail.account_id, zone));
    const auto& organizer = copy ? copy->event.organizer : proposed.organizer;
    return organizer && std::ranges::any_of(known.own, [&](const std::string& a) {
             return text::ascii_iequals(text::trim(a), text::trim(organizer->address));
           });
  });
  if (!organized) return std::unexpected(organized.error());
  VOREL_ASSIGN(auto replied, vorel.store().read([&](store::Connection& conn) {
    return inv::calendar_answer_to(conn, message);
  }));
  if (!*organized && !replied)
    return std::unexpected(Error::other("Only the meeting's organizer can decline this proposal."));
  if (proposer.empty()) return std::unexpected(Error::other("The proposal names no guest."));

  const auto words = text::split_space(guest_text);
  const std::string name = words.empty() ? std::string("the guest") : std::string(words.front());
  if (replied) {
    if (replied->state == inv::ReplyMail::State::Queued)
      VOREL_TRY(vorel.store().write([&](store::Connection& conn) {
        return store::outbox::send_now(conn, replied->id, now);
      }));
    return fmt::format("{}'s proposal was declined already.", name);
  }

  auto text = invitation::part_text(raw, invitation::Method::Counter, proposed.uid,
                                    proposed.recurrence_id, zone);
  if (!text) return std::unexpected(Error::other("Vorel has no copy of this proposal to answer."));
  VOREL_ASSIGN(auto built, rsvp::imip_decline_counter(*text, proposed.uid, proposed.recurrence_id,
                                                      known.me, proposer, proposed.title, zone));
  VOREL_ASSIGN(std::string blob, vorel.blobs().put(built.raw));
  VOREL_TRY(vorel.store().write([&](store::Connection& conn) -> Result<void> {
    // Looked up again inside the write, so two declines at once queue one mail.
    VOREL_ASSIGN(auto reply, inv::calendar_answer_to(conn, message));
    if (reply) {
      if (reply->state == inv::ReplyMail::State::Queued)
        VOREL_TRY(store::outbox::send_now(conn, reply->id, now));
      return {};
    }
    VOREL_TRY(store::outbox::queue_outbox(conn, known.mail.account_id, std::nullopt, blob,
                                          built.message_id, built.sender, built.recipients, message,
                                          0, now));
    return {};
  }));
  return fmt::format("Declined {}'s proposal. Vorel emailed {}.", name, name);
}

}  // namespace vorel::calendar::proposal
