// A message as a sync finds it: its header fields (Envelope), its parsed body (BodyInfo) and
// the whole record the message store takes (NewMessage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/model/ids.h"
#include "core/base/model/invitation.h"

namespace vorel::model {

struct Envelope {
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;  // in header order
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
  std::string subject;
  std::optional<std::string> message_id;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  bool has_attachments = false;  // the top-level Content-Type is multipart/mixed
  bool operator==(const Envelope&) const = default;
};

struct BodyInfo {
  std::string blob;     // the raw message's blob name
  std::string text;     // searchable text for the full-text index
  std::string snippet;  // preview shown in lists
  // The invitation rows of the body's calendar parts, one per VEVENT, which replace the rows
  // stored for the message; empty for a body that holds none. Every parsed body carries them;
  // only a body put together without a parse leaves them absent, and the stored rows stay.
  std::optional<std::vector<model::Invitation>> invitations;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  bool has_attachments = false;
  bool operator==(const BodyInfo&) const = default;
};

struct NewMessage {
  AccountId account_id;
  MailboxId mailbox_id;
  std::string remote_id;  // the server's stable identity of the message within the account
  std::optional<uint32_t> uid;
  int64_t date = 0;  // received time, unix seconds
  Flags flags = 0;
  // False when the server's answer said nothing of the flags: a message already stored (or the
  // local copy it turns out to be) keeps its own, and a new one starts without any.
  bool flags_known = true;
  // As the server announced it; 0 when unknown. 64 bits, as IMAP4rev2 sizes are: a message past
  // 4 GiB keeps its true size instead of failing or wrapping.
  int64_t size = 0;
  Envelope envelope;
  std::optional<std::string> provider_thread;  // Gmail's X-GM-THRID, Graph's conversationId
  std::optional<BodyInfo> body;
};

}  // namespace vorel::model
