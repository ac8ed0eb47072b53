// Answering invitations by mail: the reply built from the invitation as it arrived, then the answer
// and the reply's outbox row written together.
#include "core/calendar/respond/respond.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/calendar/invitation/find.h"
#include "core/store/accounts.h"
#include "core/store/outbox.h"
#include "core/text/unicode.h"

namespace vorel::calendar::respond {

namespace {

namespace inv = store::invitations;
using ReplyState = inv::ReplyMail::State;

model::Response response_of(rsvp::Answer answer) {
  switch (answer) {
    case rsvp::Answer::Accept:
      return model::Response::Accepted;
    case rsvp::Answer::Tentative:
      return model::Response::Tentative;
    case rsvp::Answer::Decline:
      return model::Response::Declined;
  }
  return model::Response::Accepted;
}

Result<int64_t> queue(store::Connection& conn, vorel::model::AccountId account,
                      const compose::Built& mail, std::string_view blob, int64_t now) {
  return store::outbox::queue_outbox(conn, account, std::nullopt, blob, mail.message_id,
                                     mail.sender, mail.recipients, std::nullopt, 0, now);
}

// The organizer's first name for the sentence, or "the organizer".
std::string organizer_name(const model::EventData& event) {
  if (event.organizer) {
    auto words = text::split_space(event.organizer->name);
    if (!words.empty()) return std::string(words.front());
  }
  return "the organizer";
}

std::string told(rsvp::Answer answer, const std::string& name, bool mailed) {
  const char* word = answer == rsvp::Answer::Accept      ? "Accepted"
                     : answer == rsvp::Answer::Tentative ? "Answered maybe"
                                                         : "Declined";
  return mailed ? fmt::format("{}. Vorel emailed {}.", word, name)
                : fmt::format("{} without telling {}.", word, name);
}

}  // namespace

bool again(const inv::GivenAnswer& value, std::optional<model::Response> shown,
           const std::optional<inv::GivenAnswer>& earlier) {
  if (!earlier || !shown) return false;
  if (*shown != value.answer || earlier->answer != value.answer) return false;
  if (earlier->note != value.note || earlier->notify != value.notify) return false;
  return !value.proposed || value.proposed == earlier->proposed;
}

Result<bool> record(store::Connection& conn, const Recording& r, int64_t now) {
  VOREL_ASSIGN(auto earlier, inv::given_answer(conn, r.account_id, r.uid, r.occurrence));
  std::optional<inv::GivenAnswer> earlier_value;
  std::optional<inv::ReplyMail> earlier_reply;
  if (earlier) std::tie(earlier_value, earlier_reply) = *earlier;
  const bool new_time = r.value.proposed.has_value();
  const bool repeat = !new_time && again(r.value, r.shown, earlier_value);

  inv::GivenAnswer value = r.value;
  if (!new_time && repeat && earlier_value && earlier_value->proposed)
    value.proposed = earlier_value->proposed;

  std::optional<int64_t> reply;
  bool queued = false;
  bool decided = false;
  if (r.mail && new_time) {
    VOREL_ASSIGN(auto found, inv::outbox_mail(conn, r.account_id, r.mail->message_id));
    if (found) {
      if (earlier_reply && earlier_reply->state == ReplyState::Queued &&
          !(found->state == ReplyState::Queued && found->id == earlier_reply->id))
        VOREL_TRY(store::outbox::cancel_send(conn, earlier_reply->id));
      reply = found->id;
      queued = found->state == ReplyState::Queued;
      if (queued) VOREL_TRY(store::outbox::send_now(conn, found->id, now));
      decided = true;
    }
  }
  if (!decided && earlier_reply) {
    if (earlier_reply->state == ReplyState::Queued) {
      if (repeat) {
        VOREL_TRY(store::outbox::send_now(conn, earlier_reply->id, now));
        reply = earlier_reply->id;
        queued = decided = true;
      } else {
        VOREL_TRY(store::outbox::cancel_send(conn, earlier_reply->id));
      }
    } else if (repeat) {
      reply = earlier_reply->id;
      decided = true;
    }
  }
  if (!decided && r.mail) {
    VOREL_ASSIGN(int64_t id, queue(conn, r.account_id, *r.mail, r.blob, now));
    reply = id;
    queued = true;
  }
  VOREL_TRY(inv::remember_answer(conn, r.account_id, r.uid, r.occurrence, value, r.events, reply));
  return queued;
}

Result<Outcome> answer_by_mail(const root::Vorel& vorel, const Request& request, model::Zone zone,
                               int64_t now) {
  struct Known {
    inv::InvitationMail mail;
    std::string address;
    std::vector<std::string> own;
  };
  auto read = [&](store::Connection& conn) -> Result<Known> {
    VOREL_ASSIGN(auto mail, inv::invitation_mail(conn, request.message));
    if (!mail)
      return std::unexpected(Error::not_found(fmt::format("message {}", request.message.value)));
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    Known known{std::move(*mail), {}, {}};
    for (const auto& a : accounts) {
      if (a.id == known.mail.account_id) known.address = a.address;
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
    using M = invitation::Method;
    return i.method == M::Request || i.method == M::Add || i.method == M::Publish;
  });
  if (it == found.end())
    return std::unexpected(Error::other("This message holds no invitation to answer."));
  const std::string uid = it->event.uid;
  std::vector<model::EventData> events;
  for (const auto& i : found)
    if (i.event.uid == uid) events.push_back(i.event);

  Recording recording;
  recording.uid = uid;
  recording.occurrence = request.occurrence;
  recording.account_id = known.mail.account_id;
  recording.value =
      inv::GivenAnswer{response_of(request.answer), request.note, request.notify, std::nullopt};
  recording.events = events;
  if (request.notify) {
    auto text = invitation::calendar_text(raw, uid);
    if (!text) return std::unexpected(Error::other("This message holds no invitation to answer."));
    rsvp::ReplyRequest reply{request.note.empty() ? std::nullopt : std::optional(request.note),
                             *text,
                             known.address,
                             known.own,
                             request.occurrence,
                             request.answer};
    VOREL_ASSIGN(auto built, rsvp::imip_reply(reply, zone));
    VOREL_ASSIGN(recording.blob, vorel.blobs().put(built.raw));
    recording.mail = std::move(built);
  }

  auto write = [&](store::Connection& conn) -> Result<bool> {
    VOREL_ASSIGN(auto remembered,
                 inv::remembered_answer(conn, recording.account_id, uid, request.occurrence));
    recording.shown =
        inv::shown_answer(std::nullopt, remembered, inv::Current{events, request.occurrence}, zone);
    return record(conn, recording, now);
  };
  VOREL_ASSIGN(bool queued, vorel.store().write(write));
  return Outcome{told(request.answer, organizer_name(it->event), request.notify), queued};
}

}  // namespace vorel::calendar::respond
