// What the reader pane shows for one conversation: its messages in order with their header data,
// its subject, the rendered document, the invitations and counter-proposals the user can still
// act on, and what the front end needs to offer remote images. Nothing is kept between opens.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/card/card.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/connection.h"

namespace vorel::reader {

struct ThreadMessage {
  model::MessageId id;
  std::string from_name;  // may be empty
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
  int64_t date = 0;  // unix seconds
  std::string snippet;
  model::Flags flags = 0;
  bool vip = false;  // the sender is on the VIP list
  model::AccountId account_id;
  bool operator==(const ThreadMessage&) const = default;
};

// An invitation in the conversation that the user can answer.
struct OpenInvitation {
  model::MessageId message_id;
  bool expanded = false;                              // the message starts expanded in the reader
  std::optional<calendar::card::Answer> answer;       // for a series: the shown date's
  std::optional<std::string> occurrence_day;          // for a series: the occurrence the card shows
  bool one_occurrence = false;                        // no scope to choose
  std::string organizer;                              // may be empty
  std::optional<calendar::card::Proposals> new_time;  // where Propose new time starts
  std::optional<calendar::card::Answer> series_answer;  // the whole series'
  bool operator==(const OpenInvitation&) const = default;
};

// A guest's counter-proposal that the user, as organizer, can decline.
struct OpenProposal {
  std::string proposer;
  model::MessageId message_id;
  bool expanded = false;
  bool operator==(const OpenProposal&) const = default;
};

struct ThreadDetail {
  model::ThreadId thread_id;
  std::string subject;
  std::vector<ThreadMessage> messages;  // oldest first, duplicates removed
  std::string html;
  std::vector<uint32_t> remote_per_message;
  uint32_t remote_images = 0;
  std::optional<model::MessageId> files_message_id;
  std::optional<std::string> image_sender;  // the one sender of all remote images, as written
  bool images_trusted = false;
  std::vector<OpenInvitation> invitations;  // in message order, then card order
  std::vector<OpenProposal> proposals;
  bool operator==(const ThreadDetail&) const = default;
};

// The conversation's subject (of its first message that has one) and its messages in id order;
// a second row with a Message-ID already seen is the same message filed twice and is skipped.
Result<std::pair<std::string, std::vector<ThreadMessage>>> thread_messages(store::Connection& conn,
                                                                           model::ThreadId thread);

// Whether message `index` of `count` starts expanded: the last one always, others while unread.
bool expanded(std::size_t index, std::size_t count, model::Flags flags);

// The invitations and proposals the cards offer, messages in order, then cards in order;
// cards[i] belongs to messages[i].
std::pair<std::vector<OpenInvitation>, std::vector<OpenProposal>> open_items(
    std::span<const ThreadMessage> messages,
    std::span<const std::vector<calendar::card::Card>> cards);

// The senders, as written, sorted and unique by plain text, of the messages with remote images;
// messages without a sender address are left out. Trust is stored and looked up exactly as the
// address was written, so folding case here would miss a trusted "Ann@X.test". remote[i] belongs to
// messages[i].
std::vector<std::string> image_senders(std::span<const ThreadMessage> messages,
                                       std::span<const uint32_t> remote);

// One card list per message (raws[i] is the source of messages[i]). Reads the cards only when
// some message carries an invitation; the first failure to build them fails the step.
asio::awaitable<Result<std::vector<std::vector<calendar::card::Card>>>> invitation_cards(
    const root::Vorel& core, asio::thread_pool& pool, const std::vector<ThreadMessage>& messages,
    const std::vector<std::string>& raws);

// A message's raw source, downloaded when the store has none (the caller's
// providers::message_source).
using SourceFn = std::function<asio::awaitable<Result<std::string>>(model::MessageId)>;

// Opens a conversation for the reader, each message's source from `source`. A source that cannot
// be fetched is shown as empty; store and card errors fail the open. A thread without messages
// gives an empty detail.
asio::awaitable<Result<ThreadDetail>> open_thread(const root::Vorel& core, asio::thread_pool& pool,
                                                  const SourceFn& source,
                                                  const model::ThreadId& thread,
                                                  const std::string& app_css, int64_t utc_offset);

}  // namespace vorel::reader
