// Writing invitations into a Microsoft 365 calendar: the event body, the Global Object ID and
// transaction id of a new copy, its changed and cancelled occurrences, a newer version over an
// added copy, its removal, and answers with the copy following them.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocols/calendar/sources/graph/graph_calendar.h"

namespace vorel::calendar::sources::graph {

// A copy as the store holds it: its Graph id, its event, its change key once a sync read it
// back, and its Graph JSON.
struct Copy {
  std::string remote_id;
  model::EventData event;
  std::optional<std::string> change_key;
  std::optional<std::string> raw;
};

// What an answer or a removal covers: the whole copy, one occurrence stored on its own, or one
// occurrence known by its recurrence id only.
struct Part {
  Copy stored;
  std::variant<std::monostate, Copy, model::Moment> occurrence;
};

// One answer to an invitation.
struct Answering {
  enum class Word { Accept, Maybe, Decline };
  Word word = Word::Accept;
  std::optional<std::string> comment;
  bool notify = true;
  std::optional<std::pair<model::Instant, model::Instant>> proposed;  // UTC
};

// The id and change key of the series' occurrence at `recurrence_id`: not found with "Microsoft
// 365 has no occurrence of this series at that time" when Graph lists none there.
asio::awaitable<Result<std::pair<std::string, std::optional<std::string>>>> instance(
    const Api& api, const Copy& series, const model::Moment& recurrence_id);

// The body of an answer: "sendResponse", with the comment and a proposed time only when the
// organizer is told (a proposal never with an acceptance).
json answer_body(const Answering& answer);

// Whether a stored Graph event's organizer takes proposals for a new time: its
// "allowNewTimeProposals" when that is a boolean, else true (also for bytes that are not JSON).
// The invitation card, below the sources, reads the flag through the same function.
bool takes_proposals(std::string_view raw);
// The id of the item answered (the copy's, or the occurrence's own).
asio::awaitable<Result<std::string>> answer(const Api& api, const Part& target,
                                            const Answering& answer);
// The added copy shows the answer as its busy state; the copy itself is not answered. The id
// of the item changed.
asio::awaitable<Result<std::string>> follow(const Api& api, const Part& target,
                                            Answering::Word word);

namespace add {

enum class Outcome { Done, Changed };

// One occurrence write: an update to `event`, or a delete when there is none. `answered` marks
// a date answered alone, whose failed write is counted instead of ending the writes.
struct OccurrenceWrite {
  const model::Moment* recurrence_id = nullptr;
  const model::EventData* event = nullptr;
  bool answered = false;
};

// How the occurrence writes ended, and how many answered dates did not go through.
struct Occurred {
  Outcome outcome = Outcome::Done;
  int unwritten = 0;
};

// A new copy's Graph id, whether every occurrence write went through, and how many answered
// dates did not.
struct Made {
  std::string id;
  bool exact = true;
  int unwritten = 0;
};

// The time object of a span's start or end.
json when(const model::Span& span, bool start, model::Zone fallback);
// What Graph shows of a copy; fails with the sentence of kCannotRepeat when its repeat rule
// cannot be written the same way.
Result<json> event_body(const model::EventData& event, std::optional<CopyAnswer> answer,
                        model::Zone fallback);
// SHA-256 of "{calendar}\n{uid}" in lower-case hex: the same copy is never added twice.
std::string transaction_id(std::string_view calendar, std::string_view uid);
// The base64 Global Object ID that wraps the UID, so Outlook ties the copy to the invitation.
std::string global_object_id(std::string_view uid);
// The "If-Match" value of a change key.
std::string if_match(std::string_view change_key);

// Deletes for the master's excluded dates and the cancelled overrides, then updates for the
// other overrides and for `dated` (the copy's answered dates), in that order.
std::vector<OccurrenceWrite> occurrence_writes(const model::EventData& master, const NewCopy& copy,
                                               std::span<const model::EventData> dated = {});
// The newer series' occurrence on the date of an exception kept at `kept`, a start the series no
// longer has; none when the series has no occurrence that day.
std::optional<model::EventData> moved_to(const NewCopy& copy, const model::Moment& kept,
                                         model::Zone here);

// Sends the writes one by one, each update with the answer that holds at its date; an
// occurrence Graph no longer lists is skipped. The initial change key goes with the first write
// whose occurrence is found.
asio::awaitable<Result<Occurred>> occurrences(const Api& api,
                                              const std::vector<OccurrenceWrite>& writes,
                                              std::optional<std::string> initial_key,
                                              const Copy& series, const NewCopy& copy,
                                              model::Zone fallback);

asio::awaitable<Result<Made>> create(const Api& api, std::string_view calendar,
                                     const NewCopy& copy);
// A newer version over the added copy, guarded by its change key; `items` are the copy's stored
// exceptions, each kept at a start the newer series no longer has rewritten as that date's
// occurrence of it, or deleted when the series has none that day.
asio::awaitable<Result<Occurred>> replace(const Api& api, const Copy& stored, const NewCopy& copy,
                                          std::span<const Copy> items = {});
// Deletes the copy or one occurrence of it; true when it was deleted, false when it was gone.
asio::awaitable<Result<bool>> remove(const Api& api, const Part& target);

}  // namespace add

}  // namespace vorel::calendar::sources::graph
