// Answering an invitation found in mail: the answer recorded with its reply mail in one store
// transaction, so that a reply is never queued for an answer that was not recorded, and a repeated
// answer never sends a second mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/calendar/model/event.h"
#include "core/calendar/model/time.h"
#include "core/calendar/rsvp/imip.h"
#include "core/compose/build.h"
#include "core/error/error.h"
#include "core/model/ids.h"
#include "core/root/vorel.h"
#include "core/store/connection.h"
#include "core/store/invitations.h"

namespace vorel::calendar::respond {

// One answer on its way into the store, with the reply mail that tells the organizer.
struct Recording {
  std::string uid;
  std::optional<model::Moment> occurrence;
  vorel::model::AccountId account_id;
  store::invitations::GivenAnswer value;
  std::vector<model::EventData> events;  // the versions answered
  std::optional<compose::Built> mail;    // with its blob, present together
  std::string blob;
  std::optional<model::Response> shown;  // the answer the card showed
};

// Whether the new answer only repeats the earlier one that is still shown.
bool again(const store::invitations::GivenAnswer& value, std::optional<model::Response> shown,
           const std::optional<store::invitations::GivenAnswer>& earlier);

// Records the answer and decides its reply mail inside the caller's write transaction: a repeat
// reuses the earlier reply (made due at once while queued), a changed answer takes a still-queued
// earlier reply back, and the same proposal already in the outbox is not queued twice. True when
// a reply is queued.
Result<bool> record(store::Connection& conn, const Recording& recording, int64_t now);

struct Request {
  vorel::model::MessageId message;
  std::optional<model::Moment> occurrence;  // none: the event as sent (a series or single event)
  rsvp::Answer answer = rsvp::Answer::Accept;
  std::string note;
  bool notify = true;
};

struct Outcome {
  std::string told;  // the sentence for the user
  bool queued = false;
};

// Answers the invitation a stored message carries by an iMIP reply to its organizer (none when
// the organizer is not to be told). The reply's blob is written before the transaction; a failed
// transaction leaves only that unreferenced blob.
Result<Outcome> answer_by_mail(const root::Vorel& vorel, const Request& request, model::Zone zone,
                               int64_t now);

}  // namespace vorel::calendar::respond
