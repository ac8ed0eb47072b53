// The AI tasks on mail: a thread's messages as prompt text, thread summaries kept per thread, and
// drafting a message with the writing bar. Mail text goes into prompts only as bounded data, and a
// model's answer is only ever returned as text: nothing here sends, runs or opens it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/model/compose.h"
#include "core/base/model/ids.h"
#include "core/content/reader/reader.h"
#include "core/data/root/vorel.h"
#include "core/engine/ai/ai.h"
#include "core/engine/ai/service.h"

namespace vorel::ai::tasks {

inline constexpr std::size_t kMessageTextLimit = 6000;
inline constexpr std::size_t kLocalTranscript = 26000;
inline constexpr std::size_t kRemoteTranscript = 120000;

// The transcript limit for the settings' provider.
std::size_t transcript_limit(const Settings& settings);

struct Message {
  reader::ThreadMessage row;
  std::string text;
};

// A message's own words: its first text body without quoted replies, reply headers and the
// signature, blank runs shrunk, at most 6,000 bytes. Never fails.
std::string message_text(std::string_view raw);
// The body text alone, as message_text cleans it.
std::string clean_text(std::string_view body);

struct Thread {
  std::string subject;
  std::vector<Message> messages;  // oldest first
};
// The thread with each message's text; a source that cannot be fetched gives an empty text.
asio::awaitable<Result<Thread>> load(const root::Vorel& vorel, asio::thread_pool& pool,
                                     const reader::SourceFn& source, model::ThreadId thread);

// The messages as one text, newest kept first until `limit` bytes, older ones noted as left out.
std::string transcript(std::span<const Message> messages, std::size_t limit);

// ---- Summaries ----

struct Summary {
  std::string text;
  std::string model;
  model::MessageId last_message{0};
};
struct NotNeeded {};
struct NotSetUp {};
struct Cancelled {};
using SummaryResult = std::variant<Summary, NotNeeded, NotSetUp, Cancelled>;

std::string summary_system(std::string_view language);
std::string update_system(std::string_view language);
std::string clean_bullets(std::string_view answer);

Result<std::optional<Summary>> cached_summary(store::Connection& conn, model::ThreadId thread);
Result<void> save_summary(store::Connection& conn, model::ThreadId thread, const Summary& summary);
Result<std::optional<model::MessageId>> newest_message(store::Connection& conn,
                                                       model::ThreadId thread);

asio::awaitable<Result<SummaryResult>> summarise(const root::Vorel& vorel, Ai& ai,
                                                 const reader::SourceFn& source,
                                                 model::ThreadId thread, bool automatic, bool fresh,
                                                 OnProgress progress, Cancel cancel);

// ---- Drafting ----

// One of "English", "Dutch", "French", "German", "Spanish"; none when the stop words don't tell.
std::optional<std::string> guess_language(std::string_view text);

// What drafting knows before it asks the model.
struct DraftContext {
  std::string display_name;
  std::string address;
  std::string signature;
  std::optional<Thread> thread;  // the conversation being answered
};
// The request drafting sends, from the compose state, the notes and what was read.
Request draft_request(const model::Compose& compose, std::string_view instruction,
                      const DraftContext& context, std::size_t transcript_limit);

using DraftResult = std::variant<std::string, NotSetUp, Cancelled>;
asio::awaitable<Result<DraftResult>> draft(const root::Vorel& vorel, Ai& ai,
                                           const reader::SourceFn& source, model::Compose compose,
                                           std::string instruction, OnProgress progress,
                                           Cancel cancel);

}  // namespace vorel::ai::tasks
