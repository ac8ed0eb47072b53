// The three re-scans share one loop (drain); each brings what it reads from an entry's file and
// how it writes a batch's results.
#include "core/engine/engine/rescan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/model/invitation.h"
#include "core/base/model/message.h"
#include "core/base/runtime/runtime.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/mime/mime.h"
#include "core/content/smime/smime.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/messages.h"

namespace vorel::engine {

namespace {

using model::Invitation;
using store::Connection;

// Entries per batch, which is also the most one write transaction covers.
constexpr int64_t kBatch = 200;
// Threads that parse the files of one batch of body text.
constexpr std::size_t kTextParsers = 4;
// The S/MIME test needs only the header section; bodies can be large.
constexpr std::size_t kSmimeHead = 65536;

// Reads batches with `batch` until one is empty. `work` turns each entry into its result outside
// any transaction and never fails; `finish` writes a whole batch in one transaction, taking every
// entry off the list, and returns the batch's share of the count.
template <class Batch, class Work, class Finish>
Result<std::size_t> drain(const store::Store& store, Batch batch, Work work, Finish finish) {
  // Counts what `finish` reports, which need not be the number of entries read. An error ends the
  // loop and drops this count, though batches written before it stay written.
  std::size_t count = 0;
  for (;;) {
    // No cursor is passed on, so the loop moves forward only because `finish` took the previous
    // batch off the list. An entry left on it would be read again and the loop would not end.
    VOREL_ASSIGN(auto entries, store.read(batch));
    if (entries.empty()) return count;
    using Found = std::invoke_result_t<Work&, const typename decltype(entries)::value_type&>;
    // `found[i]` is the result for `entries[i]`; the `finish` callbacks rely on the two having the
    // same order and length.
    std::vector<Found> found;
    found.reserve(entries.size());
    for (const auto& entry : entries) found.push_back(work(entry));
    auto write = [&](Connection& conn) { return finish(conn, entries, found); };
    VOREL_ASSIGN(std::size_t share, store.write(write));
    count += share;
  }
}

struct ListHeaders {
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
};

// An entry with no file, or with one that can't be read, yields two empty headers. That is
// recorded like any other result, so the entry isn't tried again on the next read.
ListHeaders read_list_headers(const blobs::Blobs& blobs, const store::messages::ScanEntry& entry) {
  if (entry.blob.empty()) return {};
  auto raw = blobs.get(entry.blob);
  if (!raw) return {};
  model::Envelope envelope = mime::parse_envelope(*raw);
  return {std::move(envelope.list_id), std::move(envelope.list_unsubscribe)};
}

// The body parsed again, only for a file whose header section declares S/MIME; the whole file is
// read only then.
std::optional<model::BodyInfo> reparse_smime(const blobs::Blobs& blobs,
                                             const store::messages::ScanEntry& entry) {
  if (entry.blob.empty()) return std::nullopt;
  auto head = blobs.head(entry.blob, kSmimeHead);
  // A head that can't be read counts as not S/MIME, so the message keeps the body it has.
  if (!head || !smime::is_smime(*head)) return std::nullopt;
  auto raw = blobs.get(entry.blob);
  if (!raw) return std::nullopt;
  return mime::parse_full(*raw, entry.blob).second;
}

// An empty list stands for no file, an unreadable file and a file without invitations alike; the
// caller can't tell them apart.
std::vector<Invitation> find_invitations(const blobs::Blobs& blobs,
                                         const store::invitations::ScanEntry& entry,
                                         const InvitationFinder& find) {
  if (entry.blob.empty()) return {};
  auto raw = blobs.get(entry.blob);
  if (!raw) return {};
  return find(*raw);
}

}  // namespace

// Returns how many messages were scanned, with or without list headers. With 450 entries waiting,
// `drain` writes 200, 200 and 50, reads an empty batch and returns 450.
Result<std::size_t> scan_list_headers(const root::Vorel& vorel) {
  using store::messages::ScanEntry;
  const blobs::Blobs& blobs = vorel.blobs();
  auto batch = [](Connection& conn) { return store::messages::header_scan_batch(conn, kBatch); };
  auto work = [&](const ScanEntry& entry) { return read_list_headers(blobs, entry); };
  auto finish = [](Connection& conn, const std::vector<ScanEntry>& entries,
                   const std::vector<ListHeaders>& found) -> Result<std::size_t> {
    for (std::size_t i = 0; i < entries.size(); ++i)
      VOREL_TRY(store::messages::finish_header_scan(conn, entries[i].message_id, found[i].list_id,
                                                    found[i].list_unsubscribe));
    return entries.size();
  };
  return drain(vorel.store(), batch, work, finish);
}

// Returns how many messages got a new body, not how many were looked at: a batch of 200 in which 3
// were parsed again adds 3.
Result<std::size_t> scan_smime(const root::Vorel& vorel) {
  using store::messages::ScanEntry;
  const blobs::Blobs& blobs = vorel.blobs();
  auto batch = [](Connection& conn) { return store::messages::smime_scan_batch(conn, kBatch); };
  auto work = [&](const ScanEntry& entry) { return reparse_smime(blobs, entry); };
  auto finish =
      [](Connection& conn, const std::vector<ScanEntry>& entries,
         const std::vector<std::optional<model::BodyInfo>>& found) -> Result<std::size_t> {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!found[i]) continue;
      VOREL_TRY(store::messages::attach_body(conn, entries[i].message_id, *found[i]));
      ++kept;
    }
    // This covers the entries skipped above too. Without it they would come back in the next batch
    // and `drain` would never finish.
    for (const auto& entry : entries)
      VOREL_TRY(store::messages::finish_smime_scan(conn, entry.message_id));
    return kept;
  };
  return drain(vorel.store(), batch, work, finish);
}

// One batch read ahead of its write. `texts[i]` belongs to `entries[i]` and is nullopt when there
// is no text to store.
struct TextIndexer::Loaded {
  std::vector<store::messages::PendingText> entries;
  std::vector<std::optional<std::string>> texts;
};

namespace {

// The batch after `after`, with the text the download kept, or else its files read and parsed.
Result<TextIndexer::Loaded> load_text(const root::Vorel& vorel, model::MessageId after) {
  TextIndexer::Loaded out;
  VOREL_ASSIGN(out.entries, vorel.store().read([after](Connection& conn) {
    return store::messages::text_pending_batch(conn, after, kBatch);
  }));
  // Sized before the threads start, so each one writes only its own slot and no lock is needed.
  out.texts.resize(out.entries.size());
  (void)runtime::for_each_on(kTextParsers, out.entries.size(), [&](std::size_t i) -> Result<void> {
    store::messages::PendingText& entry = out.entries[i];
    if (entry.blob.empty()) return {};
    if (entry.text) {
      out.texts[i] = std::move(entry.text);
      return {};
    }
    // An unreadable file leaves its slot empty instead of failing the batch. Each path returns
    // success, so the result of the parallel loop can be dropped.
    auto raw = vorel.blobs().get(entry.blob);
    if (raw) out.texts[i] = std::move(mime::parse_full(*raw, entry.blob).second.text);
    return {};
  });
  return out;
}

}  // namespace

TextIndexer::TextIndexer(root::Vorel vorel) : vorel_(std::move(vorel)) {}

// Defined here because destroying `next_` needs `Loaded` to be a complete type, which it is only
// in this file.
TextIndexer::~TextIndexer() = default;

// Writes one batch and returns its size, or 0 once nothing is pending. With `more` set, the
// following batch is read and parsed in the background while this one is written.
Result<std::size_t> TextIndexer::step(bool more) {
  auto start = [this](model::MessageId after) {
    return std::make_unique<runtime::Background<Result<Loaded>>>(
        [vorel = vorel_, after] { return load_text(vorel, after); });
  };
  if (!next_) next_ = start(after_);
  // `next_` is emptied before the result is looked at, so after a failed load the next call starts
  // a fresh one from the same `after_`.
  auto loaded = std::exchange(next_, nullptr)->get();
  // An empty batch read from 0 covers the whole list, so only a walk that began further on needs a
  // second look.
  if (loaded && loaded->entries.empty() && after_ != model::MessageId{0}) {
    // The end of the walk: what was listed below it meanwhile is still to come.
    after_ = model::MessageId{0};
    loaded = load_text(vorel_, after_);
  }
  VOREL_TRY(loaded);
  Loaded& batch = *loaded;
  if (batch.entries.empty()) return 0;
  // Moved on before the write because the read started next may run before this batch is
  // committed. The cursor, not the pending list, keeps these entries out of it.
  after_ = batch.entries.back().message_id;
  if (more) next_ = start(after_);
  auto write = [&](Connection& conn) -> Result<void> {
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
      std::optional<std::string_view> text;
      // Only a view: the string stays in `batch`, which outlives the write.
      if (batch.texts[i]) text = *batch.texts[i];
      VOREL_TRY(store::messages::finish_text(conn, batch.entries[i].message_id, text));
    }
    return {};
  };
  VOREL_TRY(vorel_.store().write(write));
  return batch.entries.size();
}

Result<std::size_t> index_pending_text(const root::Vorel& vorel, std::size_t batches) {
  TextIndexer indexer(vorel);
  std::size_t handled = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    // `more` is false for the last allowed batch, so no read is started that nobody would take.
    // With `batches` at 3 the calls pass true, true, false.
    VOREL_ASSIGN(std::size_t taken, indexer.step(b + 1 < batches));
    if (taken == 0) break;
    handled += taken;
  }
  return handled;
}

Result<std::size_t> scan_invitations(const root::Vorel& vorel) {
  // Looked up once and copied into the finder, so one scan uses the same zone for all messages.
  const calendar::model::Zone here = calendar::tz::here_zone();
  return scan_invitations_with(vorel, [here](std::string_view raw) -> std::vector<Invitation> {
    // A file that fails this test skips the full search and counts as holding no invitation.
    if (!calendar::invitation::may_hold(raw)) return {};
    return calendar::invitation::rows(calendar::invitation::find(raw, {}), here);
  });
}

Result<std::size_t> scan_invitations_with(const root::Vorel& vorel, const InvitationFinder& find) {
  using store::invitations::ScanEntry;
  const blobs::Blobs& blobs = vorel.blobs();
  auto batch = [](Connection& conn) {
    return store::invitations::invitation_scan_batch(conn, kBatch);
  };
  auto work = [&](const ScanEntry& entry) { return find_invitations(blobs, entry, find); };
  auto finish = [](Connection& conn, const std::vector<ScanEntry>& entries,
                   const std::vector<std::vector<Invitation>>& found) -> Result<std::size_t> {
    std::size_t holding = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Called for messages without invitations as well, since this is what takes them off the
      // list.
      VOREL_TRY(store::invitations::finish_invitation_scan(conn, entries[i].message_id, found[i]));
      // Counts messages, not invitations: one message with three of them adds 1.
      if (!found[i].empty()) ++holding;
    }
    return holding;
  };
  return drain(vorel.store(), batch, work, finish);
}

}  // namespace vorel::engine
