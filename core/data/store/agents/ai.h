// The AI features' rows: the 'ai' setting, stored thread summaries, and the per-message verdicts
// of mail sorting with the queries that find what still needs sorting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::ai {

// The 'ai' setting's text; none without a row.
Result<std::optional<std::string>> settings_text(Connection& conn);
Result<void> set_settings_text(Connection& conn, const std::string& json);

struct StoredSummary {
  std::string text;
  std::string model;
  model::MessageId last_message{0};
};
Result<std::optional<StoredSummary>> summary(Connection& conn, model::ThreadId thread);
Result<void> save_summary(Connection& conn, model::ThreadId thread, const StoredSummary& summary);

// The thread of a stored message; none when the message is not stored.
Result<std::optional<model::ThreadId>> thread_of(Connection& conn, model::MessageId message);

struct Verdict {
  std::string category;
  bool needs_reply = false;
};
Result<std::optional<Verdict>> verdict(Connection& conn, model::MessageId message);
Result<void> save_verdict(Connection& conn, model::MessageId message, const Verdict& verdict,
                          const std::string& model);

// What sorting reads of a message: sender, subject, and whether the sender is one of the user's
// own addresses. None when the message is gone.
struct Sender {
  std::string name;
  std::string address;
  std::string subject;
  bool own = false;
};
Result<std::optional<Sender>> sender(Connection& conn, model::MessageId message);

// Unsorted inbox mail received at or after `since`, not from the user's own addresses, newest
// first.
Result<std::vector<model::MessageId>> unsorted_inbox(Connection& conn, int64_t since);
// The thread's newest unsorted messages not from the user's own addresses, at most three.
Result<std::vector<model::MessageId>> unsorted_in_thread(Connection& conn, model::ThreadId thread);

}  // namespace vorel::store::ai
