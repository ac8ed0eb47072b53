// Sorting one incoming message with a language model: a category and whether the sender waits for
// an answer, stored per message.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/model/ids.h"
#include "core/content/reader/reader.h"
#include "core/data/root/vorel.h"
#include "core/engine/ai/service.h"

namespace vorel::ai::triage {

struct Triage {
  std::string category;  // personal, work, finance, newsletter or notification
  bool needs_reply = false;
  bool operator==(const Triage&) const = default;
};

inline constexpr std::size_t kTextLimit = 3000;
extern const std::string_view kSystem;
extern const std::string_view kGrammar;

// The verdict in the model's two answer lines; none when they cannot be read.
std::optional<Triage> parse(std::string_view answer);
// The prompt for a message, from its stored sender and subject and its raw source.
std::string prompt(std::string_view from_name, std::string_view from_addr, std::string_view subject,
                   std::string_view raw);

// Sorts the message unless it is gone, already sorted, from the user or AI is off.
asio::awaitable<Result<void>> sort(const root::Vorel& vorel, Ai& ai, const reader::SourceFn& source,
                                   model::MessageId message, Cancel cancel, OnProgress progress);

}  // namespace vorel::ai::triage
