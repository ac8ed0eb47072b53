// Replies, replies to all and forwards: a received message turned into the draft the compose
// window opens with (recipients, subject, references and a body with the signature and the
// quoted or forwarded text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/base/model/compose.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::compose {

enum class ReplyMode { Reply, ReplyAll, Forward };

// The draft answering or forwarding the stored message `id`, whose raw bytes the caller has
// fetched. Reads the message row and its account (own address, signature) on `conn`; dates are
// shown at `utc_offset` seconds east of UTC. Fails with the store's error, or with "could not
// read the message" when the bytes cannot be parsed; never returns a partial draft.
Result<model::Compose> reply(store::Connection& conn, model::MessageId id, std::string_view raw,
                             ReplyMode mode, int64_t utc_offset);

}  // namespace vorel::compose
