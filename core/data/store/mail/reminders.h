// The no-reply reminder rows: one per sent message the user wants to hear back about. The
// round fires due reminders whose thread got no answer from someone else; a fired thread stays
// in the inbox lists until an action on it clears its reminders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::reminders {

// Records an unfired reminder for the sent message whose Message-ID is message_id (angle
// brackets at either end are dropped). sent_at is when the message goes out, remind_at when to
// check for an answer.
Result<void> add_reminder(Connection& conn, model::AccountId account, std::string_view message_id,
                          int64_t sent_at, int64_t remind_at);

// Handles the account's unfired reminders due at now, in the order read. A reminder whose sent
// message is not stored (or cannot be looked up) is left due for a later round. One whose
// thread holds a message dated after sent_at from an address that is none of the user's
// accounts is deleted; any other fires. Returns (thread, sent subject) of each one fired. On a
// failure past the lookup the caller's transaction must be rolled back.
Result<std::vector<std::pair<model::ThreadId, std::string>>> fire_due_reminders(
    Connection& conn, model::AccountId account, int64_t now);

// Threads with at least one fired reminder, each once.
Result<std::vector<model::ThreadId>> reminded_threads(Connection& conn);

// Deletes the thread's fired reminders; unfired ones stay. Returns how many went.
Result<size_t> clear_fired_reminders(Connection& conn, model::ThreadId thread);

}  // namespace vorel::store::reminders
