// The invitation cards the reader shows above a message that carries a calendar invitation, a
// guest's reply or a counter-proposal: what each card says and which actions it offers. The
// reader passes the cards on and the card HTML draws them; nothing here knows about HTML.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::card {

// A changed fact: the unchanged start, what went, what came and the unchanged end.
struct Edit {
  std::string before;
  std::string removed;
  std::string added;
  std::string after;
  bool operator==(const Edit&) const = default;
};

// One block of the availability strip; positions are percentages of the strip's width.
struct Block {
  std::string text;
  float left = 0;
  float width = 0;
  bool conflict = false;  // it overlaps the meeting
  uint8_t lane = 0;       // row of busy blocks
  bool operator==(const Block&) const = default;
};

struct HourMark {
  float left = 0;  // percent
  std::string label;
  bool operator==(const HourMark&) const = default;
};

// The day around the meeting: hour marks, the user's busy blocks and the meeting itself.
struct Strip {
  std::vector<HourMark> hours;
  std::vector<Block> busy;
  Block meeting;  // the meeting's own block
  uint8_t lanes = 0;
  bool operator==(const Strip&) const = default;
};

// A guest's counter-proposal, shown to the organizer.
struct Proposed {
  std::string proposer;  // the guest's name, else address, else "A guest"
  // The message that carries the proposal, when the user may decline it: they organize the
  // meeting and have not answered the proposal yet.
  std::optional<vorel::model::MessageId> message_id;
  std::optional<std::string> current;  // the meeting's present time
  bool declined = false;               // a reply to the proposal is queued or sent
  std::string address;                 // the proposing guest's; empty when none is named
  std::string uid;
  std::optional<model::Moment> recurrence_id;  // the occurrence the proposal concerns
  bool operator==(const Proposed&) const = default;
};

struct Note {
  std::string text;
  bool warn = false;
  bool operator==(const Note&) const = default;
};

struct Join {
  std::string url;
  std::optional<std::string> app;
  std::string name;
  bool live = false;  // the meeting is on now
  bool operator==(const Join&) const = default;
};

struct Free {
  std::string text;
  bool warn = false;
  bool operator==(const Free&) const = default;
};

// For a series: the occurrence the card shows, as a short day text ("Tue 5 Mar").
struct Occurrence {
  std::string day;
  bool one_occurrence = false;  // the invitation is to this occurrence only: no scope to choose
  bool operator==(const Occurrence&) const = default;
};

// Whether the organizer takes new time proposals, and the meeting time a proposal starts from
// (unix seconds, UTC) when they do.
struct Proposals {
  bool taken = false;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Proposals&) const = default;
};

// What answering the invitation needs.
struct Answering {
  vorel::model::MessageId message_id;
  std::string organizer;  // may be empty
  std::optional<Occurrence> occurrence;
  std::optional<Proposals> proposals;
  std::string uid;
  std::optional<model::Moment> recurrence_id;  // with `occurrence`: the occurrence answered
  bool operator==(const Answering&) const = default;
};

struct Removing {
  vorel::model::MessageId message_id;
  std::optional<std::string> owner;
  std::string uid;
  std::optional<model::Moment> recurrence_id;  // only that occurrence was cancelled
  std::optional<std::string> day;              // its local date
  bool operator==(const Removing&) const = default;
};

struct Adding {
  vorel::model::MessageId message_id;
  bool operator==(const Adding&) const = default;
};

struct Updating {
  vorel::model::MessageId message_id;
  std::string calendar;
  bool operator==(const Updating&) const = default;
};

enum class Answer : uint8_t {
  NotAnswered = 0,
  Accepted = 1,
  Maybe = 2,
  Declined = 3,
  Delegated = 4
};

// A guest's answer to one of the user's meetings.
struct ReplyCard {
  std::string headline;
  std::string about;
  std::optional<std::string> comment;
  bool operator==(const ReplyCard&) const = default;
};

// An invitation, update, cancellation or counter-proposal.
struct EventCard {
  std::optional<Proposed> proposed;
  std::string label;  // a fixed text of ours, never from mail
  std::string title;
  std::vector<Note> notes;
  std::optional<std::string> when;
  std::optional<Edit> when_change;
  std::optional<std::string> elsewhere;
  std::optional<std::string> repeat;
  std::optional<Edit> repeat_change;
  std::optional<std::string> location;
  std::optional<Edit> location_change;
  std::optional<Edit> meeting_change;
  std::optional<Join> join;
  std::optional<std::string> organizer;
  std::optional<std::string> guests;
  std::optional<Free> free;
  std::optional<Strip> strip;
  std::optional<Answering> answering;
  std::optional<Removing> removing;
  std::optional<Adding> adding;
  std::optional<Updating> updating;
  bool cancelled = false;
  bool outdated = false;
  std::optional<Answer> answer;  // for a series: the shown date's
  // For a series whose scope may be chosen: the answer of the whole series.
  std::optional<Answer> series_answer;
  bool operator==(const EventCard&) const = default;
};

using Card = std::variant<ReplyCard, EventCard>;

// What building one message's cards needs to know besides its invitations.
struct Context {
  std::vector<std::string> addresses;  // the user's account addresses
  std::string sender;                  // the message's sender address
  vorel::model::MessageId message;
  vorel::model::AccountId account;
  std::chrono::sys_seconds now;
  std::string zone;  // the local IANA zone
  blobs::Blobs blobs;
};

// Whether a guest may propose a new time: not when the invitation forbids it, nor when the
// user's copy is a Microsoft 365 event whose own setting forbids it. A copy whose raw event is
// missing or unreadable takes proposals.
Result<bool> takes_proposals(store::Connection& conn, bool invitation_allows,
                             const std::optional<store::invitations::StoredEvent>& copy,
                             const blobs::Blobs& blobs);

// Whether a Microsoft Graph event's JSON lets guests propose new times: its allowNewTimeProposals,
// true when absent or not a boolean.
bool graph_takes_proposals(std::string_view raw);

// The cards of one message from its invitations, read against the calendar store on conn; the
// first store error ends the build.
Result<std::vector<Card>> cards(store::Connection& conn,
                                std::span<const invitation::Invitation> invitations,
                                const Context& context);

}  // namespace vorel::calendar::card
