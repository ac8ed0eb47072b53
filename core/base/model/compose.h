// The records of a message being written: the compose window edits a Compose, the draft store
// keeps it row by row, and the bridge hands it across field by field in this same order.
// Building the outgoing message from these records comes with the compose code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/model/ids.h"

namespace vorel::model {

// One attachment of a message being written.
struct AttachmentFile {
  std::string name;  // the file name shown and sent
  std::string mime_type;
  std::string path;  // where the file lies on disk
  bool operator==(const AttachmentFile&) const = default;
};

struct Compose {
  std::optional<model::AccountId> account_id;
  std::string to;  // as typed, comma-separated
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;  // in the compose code's rich text format
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::optional<model::MessageId> replying_to;
  std::vector<AttachmentFile> attachments;
  std::optional<int64_t> draft_id;  // the saved draft row, once there is one
  bool operator==(const Compose&) const = default;
};

}  // namespace vorel::model
