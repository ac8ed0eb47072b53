// Sending: a finished message goes into the engine's outbox, where it waits out the undo window
// (or until the chosen moment) before its account's worker sends it; cancel_send takes a waiting
// message back for editing.
#include <utility>

#include "bridge/compose/compose.h"
#include "bridge/core.h"

namespace vorel::bridge {

std::expected<int64_t, CoreError> Core::send(ComposeData compose, std::optional<int64_t> send_at,
                                             std::optional<int64_t> remind_at) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(engine.error());
  auto token = (*engine)->send(to_core_compose(std::move(compose)), send_at, remind_at);
  if (!token) return std::unexpected(to_core_error(token.error()));
  // A message set for later shows in the scheduled list; the list order itself is unchanged.
  if (send_at) notify(CoreEvent{CoreEvent::ListsChanged{}});
  // Its recipients are people to suggest from now on.
  people_stale();
  return *token;
}

std::expected<std::optional<ComposeData>, CoreError> Core::cancel_send(int64_t token) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(engine.error());
  auto draft = (*engine)->cancel_send(token);
  if (!draft) return std::unexpected(to_core_error(draft.error()));
  if (!*draft) return std::optional<ComposeData>();
  return std::optional<ComposeData>(to_compose_data(std::move(**draft)));
}

}  // namespace vorel::bridge
