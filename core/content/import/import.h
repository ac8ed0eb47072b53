// Import of raw RFC 822 messages into an account's mailbox, as if a sync had found them: the bytes
// go to the blob store, the parsed header and body summaries into the message store, under a
// remote id derived from the bytes. Nothing reaches a server.
#pragma once

#include <asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/message.h"
#include "core/data/root/vorel.h"

namespace vorel::import {

// "import/" followed by the first 16 lower-case hexadecimal digits of the SHA-256 of raw: the
// same bytes always give the same id, any changed byte another.
std::string remote_id(std::string_view raw);

// The record stored for raw, whose bytes are the blob `blob`: envelope and body from the full
// parse, the Date header (0 when unreadable), no flags, no UID, no provider thread and the byte
// count as size (saturated at the largest 32-bit value). Never fails.
model::NewMessage new_message(model::AccountId account, model::MailboxId mailbox,
                              std::string_view raw, std::string blob);

// Stores raw as a blob and inserts it into `mailbox` of `account` in one write transaction;
// returns the message's id. Any bytes import: ones that read as no message give an empty
// envelope. A message the store recognises (the same bytes imported before, or an unconfirmed
// local copy with the same Message-ID) is linked to the mailbox and keeps its flags. Fails with
// the blob store's error, inserting nothing; with NotFound when the mailbox is another account's;
// with the store's error otherwise, the transaction rolled back (the blob stays for the
// collector).
Result<model::MessageId> import_raw(const root::Vorel& core, model::AccountId account,
                                    model::MailboxId mailbox, std::string_view raw);

// import_raw for many messages at once: every blob first, then one write transaction that
// inserts the batch; the ids line up with `raws`. Any failure imports none of them.
Result<std::vector<model::MessageId>> import_batch(const root::Vorel& core,
                                                   model::AccountId account,
                                                   model::MailboxId mailbox,
                                                   std::span<const std::string> raws);

// One message for import_all: its bytes and the mailbox it goes to.
struct Source {
  model::MailboxId mailbox;
  std::string_view raw;
};

// How import_all spreads its work.
struct Options {
  // Messages stored per write transaction; the first batches are smaller (a sixteenth, then
  // doubling) so that storing starts early.
  std::size_t batch = 2000;
  // Batches whose blobs and MIME reading may run ahead of the one being stored; with `batch`,
  // this bounds how many read messages wait in memory.
  std::size_t ahead = 2;
  // At most this many of the pool's threads work for the import at once.
  std::size_t threads = 4;
};

// What import_all stored before it finished or stopped.
struct Imported {
  // The ids of the stored messages, lining up with the first ids.size() sources.
  std::vector<model::MessageId> ids;
  // Why the import stopped early; none when every message was stored.
  std::optional<Error> error;
};

// Imports the sources of `account` in write transactions of up to `options.batch` messages, each
// one as import_batch would (a batch may span mailboxes). Blobs are written and MIME read on
// `pool`'s threads, and on the calling thread while it waits, while the calling thread stores
// the batches in order: the ids come out exactly as one import_batch per batch would give them.
// A blob or store failure stops the import: the batches committed before it stay, the failing one
// is rolled back (its blobs are left for the collector). The pool need not run anything: the
// calling thread then does all the work.
Imported import_all(const root::Vorel& core, model::AccountId account,
                    std::span<const Source> sources, asio::thread_pool& pool,
                    const Options& options = {});

}  // namespace vorel::import
