// The re-scans of stored mail: schema upgrades leave work lists of messages whose raw files are
// to be read again (list headers, S/MIME bodies, calendar invitations), and these empty them.
// Each runs on the calling thread with the store's blocking read and write; the engine starts
// them once on the blocking pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/invitation.h"
#include "core/base/runtime/runtime.h"
#include "core/data/root/vorel.h"

namespace vorel::engine {

// Each re-scan works through its list in batches of at most 200 entries: one read for the batch,
// the files read and parsed outside any transaction, then one write that stores the batch's
// results and takes every entry of it off the list. A file that is missing, unreadable or does
// not parse gives that entry an empty result and still finishes it. A database error ends the
// scan with that error; the failed batch stays listed for the next start, earlier ones are done.

// Reads the List-Id and List-Unsubscribe headers again; headers a file lacks keep their stored
// values. Returns the number of entries handled.
Result<std::size_t> scan_list_headers(const root::Vorel& vorel);

// Parses again the bodies of messages whose file is S/MIME (signed or encrypted) and stores them
// anew; other entries are only finished. Returns the number of bodies stored again.
Result<std::size_t> scan_smime(const root::Vorel& vorel);

// Looks for calendar invitations in the files again (in the local zone) and stores what it finds,
// replacing the message's earlier invitation rows; a message whose file holds none, or cannot be
// read, is left with none. Returns the number of messages holding at least one.
Result<std::size_t> scan_invitations(const root::Vorel& vorel);

// Gives the full-text index the body text of messages whose bodies were stored without it, a
// batch of 200 at a time, each written in one short transaction. The text the download read out
// of a body is taken as it stands; only messages listed without it have their files read and
// parsed, on a few threads. A file that cannot be read leaves its message found by its headers.
// The next batch is loaded on the helper pool while one is written, also between steps, so a
// caller that takes one step at a time (to let other writes in between) goes as fast as one that
// drains the list at once. Used from one thread at a time; dropping it waits for a batch being
// loaded, so it is best dropped off the I/O threads.
class TextIndexer {
 public:
  explicit TextIndexer(root::Vorel vorel);
  ~TextIndexer();
  TextIndexer(const TextIndexer&) = delete;
  TextIndexer& operator=(const TextIndexer&) = delete;

  // Writes the next batch and, unless `more` is false, starts loading the one after. Returns how
  // many messages it took off the list; 0 once none is left. The list is walked in id order and
  // once more from its start at the end, since a download adds older mail below the walk.
  Result<std::size_t> step(bool more = true);

  struct Loaded;

 private:
  root::Vorel vorel_;
  model::MessageId after_{0};
  std::unique_ptr<runtime::Background<Result<Loaded>>> next_;
};

// Up to `batches` steps of a TextIndexer of its own; how many messages it took off the list.
Result<std::size_t> index_pending_text(const root::Vorel& vorel,
                                       std::size_t batches = static_cast<std::size_t>(-1));

// The invitations in a message's raw bytes.
using InvitationFinder = std::function<std::vector<model::Invitation>(std::string_view raw)>;
// scan_invitations with the given finder in place of the calendar's, for tests.
Result<std::size_t> scan_invitations_with(const root::Vorel& vorel, const InvitationFinder& find);

}  // namespace vorel::engine
