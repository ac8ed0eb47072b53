// Import of raw messages: blob first, then one write transaction per batch. The store's rules for
// messages it already holds apply, except that an import, which carries no server state, never
// resets the flags of a stored message. Writing blobs and reading MIME may run on a pool while
// one thread stores the batches in order.
#include "core/content/import/import.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/content/mime/mime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/messages.h"

namespace vorel::import {

namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;

constexpr std::string_view kRemotePrefix = "import/";
constexpr std::size_t kRemoteDigits = 16;

using FlagMap = std::unordered_map<MessageId, model::Flags>;

// A mailbox of another account would link the message across accounts.
Result<void> check_mailbox(store::Connection& conn, AccountId account, MailboxId mailbox) {
  VOREL_ASSIGN(auto box, store::accounts::mailbox(conn, mailbox));
  if (box.account_id != account)
    return std::unexpected(
        Error::not_found(fmt::format("mailbox {} of account {}", mailbox.value, account.value)));
  return {};
}

// The flags of the stored rows m could be recognised as, read before the insert overwrites them.
Result<void> remember_flags(store::Connection& conn, const model::NewMessage& m, FlagMap& flags) {
  VOREL_ASSIGN(auto rows, store::lookups::recognisable(conn, m));
  for (const auto& [id, f] : rows) flags.emplace(id, f);
  return {};
}

// Puts back the flags of stored messages the insert recognised; new rows keep their zero flags.
Result<void> restore_flags(store::Connection& conn, const store::messages::Inserted& r,
                           const FlagMap& before) {
  if (!r.known) return {};
  auto it = before.find(r.id);
  if (it == before.end()) return {};
  return store::messages::set_flags(conn, r.id, it->second);
}

// Stores raw in the blob store and builds its record.
Result<model::NewMessage> prepare(const root::Vorel& core, AccountId account, MailboxId mailbox,
                                  std::string_view raw) {
  VOREL_ASSIGN(std::string blob, core.blobs().put(raw));
  return new_message(account, mailbox, raw, std::move(blob));
}

// Stores one batch of records in one write transaction; the ids line up with the batch.
Result<std::vector<MessageId>> store_batch(const root::Vorel& core, AccountId account,
                                           std::span<const model::NewMessage> batch) {
  return core.store().write([&](store::Connection& conn) -> Result<std::vector<MessageId>> {
    std::optional<MailboxId> checked;
    for (const auto& m : batch) {
      if (m.mailbox_id == checked) continue;
      VOREL_TRY(check_mailbox(conn, account, m.mailbox_id));
      checked = m.mailbox_id;
    }
    FlagMap before;
    for (const auto& m : batch) VOREL_TRY(remember_flags(conn, m, before));
    VOREL_ASSIGN(auto inserted, store::messages::insert_messages(conn, batch));
    std::vector<MessageId> ids;
    ids.reserve(inserted.size());
    for (const auto& r : inserted) {
      VOREL_TRY(restore_flags(conn, r, before));
      ids.push_back(r.id);
    }
    return ids;
  });
}

// The blobs and records of consecutive batches of sources, made by jobs that the pool's threads
// and the thread taking the batches share. A batch's jobs are its blob job (one put_many, so
// one flush of the file system per batch) and reading jobs of a few messages each. Jobs run
// in order and never further than `ahead` batches past the batch last asked for, which bounds
// the records held. With `ramp`, the first batches are smaller (a sixteenth of `batch`, then
// doubling) so that storing starts soon instead of after a whole batch. Helpers hold the
// preparer alive; `stop` waits for the ones at work, and one that starts later finds nothing to
// do, so a pool that never runs them costs nothing.
class Preparer : public std::enable_shared_from_this<Preparer> {
 public:
  Preparer(const root::Vorel& core, AccountId account, std::span<const Source> sources,
           std::size_t batch, bool ramp, std::size_t ahead, asio::thread_pool* pool,
           std::size_t threads)
      : core_(core),
        account_(account),
        sources_(sources),
        ahead_(ahead),
        pool_(pool),
        threads_(threads) {
    batch = std::max<std::size_t>(batch, 1);
    std::size_t size = ramp ? std::max<std::size_t>(batch / 16, 1) : batch;
    for (std::size_t begin = 0; begin < sources.size(); size = std::min(size * 2, batch)) {
      Batch& b = batches_.emplace_back();
      b.begin = begin;
      b.end = std::min(begin + size, sources.size());
      b.first_job = jobs_.size();
      const std::size_t index = batches_.size() - 1;
      jobs_.push_back({index, b.begin, b.begin});
      for (std::size_t i = b.begin; i < b.end; i += kReadGroup)
        jobs_.push_back({index, i, std::min(i + kReadGroup, b.end)});
      b.left = jobs_.size() - b.first_job;
      begin = b.end;
    }
  }

  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  // Lets no job start and waits for the running ones, after which the sources and the core are
  // no longer touched.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.wait(lock, [&] { return working_ == 0; });
  }

  std::size_t batches() const { return batches_.size(); }
  std::size_t begin_of(std::size_t b) const { return batches_[b].begin; }

  // The records of batch b, their blobs on disk; batches are taken in order. Runs b's jobs not
  // yet claimed on this thread. Fails with the blob store's error, or when a job threw.
  Result<std::vector<model::NewMessage>> take(std::size_t b) {
    std::unique_lock lock(mutex_);
    open_up_to(std::min(b + ahead_ + 1, batches_.size()));
    call_helpers(lock);
    Batch& batch = batches_[b];
    while (batch.left > 0) {
      if (next_job_ < jobs_.size() && jobs_[next_job_].batch == b) {
        run_next(lock);
        continue;
      }
      changed_.wait(lock);
    }
    if (batch.error) return std::unexpected(std::move(*batch.error));
    std::vector<model::NewMessage> records = std::move(batch.records);
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].body) records[i].body->blob = batch.blobs[i];
    batch.blobs.clear();
    return records;
  }

 private:
  // Messages per reading job: enough to make a job's cost larger than handing it over.
  static constexpr std::size_t kReadGroup = 8;

  struct Job {
    std::size_t batch;
    std::size_t begin, end;  // equal for the blob job
  };

  struct Batch {
    std::size_t begin = 0, end = 0;  // of the sources
    std::size_t first_job = 0;
    std::size_t left = 0;  // jobs not finished
    std::vector<model::NewMessage> records;
    std::vector<std::string> blobs;
    std::optional<Error> error;
  };

  // Lets jobs of batches before `end` be claimed.
  void open_up_to(std::size_t end) {
    for (; opened_ < end; ++opened_) {
      Batch& b = batches_[opened_];
      b.records.resize(b.end - b.begin);
    }
    claimable_ = opened_ < batches_.size() ? batches_[opened_].first_job : jobs_.size();
  }

  // Posts helpers to the pool while claimable jobs outnumber them, up to `threads_`.
  void call_helpers(std::unique_lock<std::mutex>&) {
    if (pool_ == nullptr) return;
    while (helpers_ < threads_ && helpers_ < claimable_ - std::min(next_job_, claimable_)) {
      ++helpers_;
      asio::post(*pool_, [self = shared_from_this()] { self->help(); });
    }
  }

  void help() {
    std::unique_lock lock(mutex_);
    ++working_;
    while (!stopping_ && next_job_ < claimable_) run_next(lock);
    --working_;
    --helpers_;
    changed_.notify_all();
  }

  // Claims the next job and runs it with the lock released.
  void run_next(std::unique_lock<std::mutex>& lock) {
    const Job job = jobs_[next_job_++];
    Batch& batch = batches_[job.batch];
    // A batch that failed will not be stored: nothing left to do for it.
    const bool skip = batch.error.has_value();
    lock.unlock();
    std::optional<Error> failed;
    if (!skip) failed = run(job, batch);
    lock.lock();
    if (failed && !batch.error) batch.error = std::move(failed);
    --batch.left;
    changed_.notify_all();
  }

  std::optional<Error> run(const Job& job, Batch& batch) noexcept {
    try {
      if (job.begin == job.end) {
        std::vector<std::string_view> bytes;
        bytes.reserve(batch.records.size());
        for (std::size_t i = 0; i < batch.records.size(); ++i)
          bytes.push_back(sources_[batch.begin + i].raw);
        auto names = core_.blobs().put_many(bytes);
        if (!names) return std::move(names).error();
        batch.blobs = std::move(*names);
        return std::nullopt;
      }
      for (std::size_t i = job.begin; i < job.end; ++i)
        batch.records[i - batch.begin] =
            new_message(account_, sources_[i].mailbox, sources_[i].raw, "");
      return std::nullopt;
    } catch (const std::exception& e) {
      return Error::background_task(e.what());
    } catch (...) {
      return Error::background_task("unknown failure");
    }
  }

  const root::Vorel& core_;
  const AccountId account_;
  const std::span<const Source> sources_;
  const std::size_t ahead_;
  asio::thread_pool* const pool_;
  const std::size_t threads_;
  std::vector<Job> jobs_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  std::size_t opened_ = 0;
  std::size_t claimable_ = 0;  // jobs before this may be claimed
  std::size_t next_job_ = 0;
  std::size_t helpers_ = 0;  // posted and not yet gone
  std::size_t working_ = 0;  // helpers inside help()
  bool stopping_ = false;
};

}  // namespace

std::string remote_id(std::string_view raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Cannot fail for SHA-256 short of the library being unusable.
  [[maybe_unused]] int ok = EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_sha256(), nullptr);
  assert(ok == 1 && len == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kRemotePrefix);
  for (std::size_t i = 0; i < kRemoteDigits / 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

model::NewMessage new_message(AccountId account, MailboxId mailbox, std::string_view raw,
                              std::string blob) {
  auto [envelope, body] = mime::parse_full(raw, blob);
  model::NewMessage m;
  m.account_id = account;
  m.mailbox_id = mailbox;
  m.remote_id = remote_id(raw);
  m.date = mime::header_date(raw).value_or(0);
  m.flags = 0;
  m.size = static_cast<int64_t>(raw.size());
  m.envelope = std::move(envelope);
  m.body = std::move(body);
  return m;
}

Result<MessageId> import_raw(const root::Vorel& core, AccountId account, MailboxId mailbox,
                             std::string_view raw) {
  VOREL_ASSIGN(model::NewMessage m, prepare(core, account, mailbox, raw));
  return core.store().write([&](store::Connection& conn) -> Result<MessageId> {
    VOREL_TRY(check_mailbox(conn, account, mailbox));
    FlagMap before;
    VOREL_TRY(remember_flags(conn, m, before));
    VOREL_ASSIGN(auto inserted, store::messages::insert_message(conn, m));
    VOREL_TRY(restore_flags(conn, inserted, before));
    return inserted.id;
  });
}

Result<std::vector<MessageId>> import_batch(const root::Vorel& core, AccountId account,
                                            MailboxId mailbox, std::span<const std::string> raws) {
  std::vector<Source> sources;
  sources.reserve(raws.size());
  for (const auto& raw : raws) sources.push_back({mailbox, raw});
  if (raws.empty()) return std::vector<MessageId>{};
  auto prepared =
      std::make_shared<Preparer>(core, account, sources, sources.size(), false, 0, nullptr, 0);
  VOREL_ASSIGN(auto batch, prepared->take(0));
  return store_batch(core, account, batch);
}

Imported import_all(const root::Vorel& core, AccountId account, std::span<const Source> sources,
                    asio::thread_pool& pool, const Options& options) {
  Imported out;
  out.ids.reserve(sources.size());
  auto prepared = std::make_shared<Preparer>(core, account, sources, options.batch, true,
                                             options.ahead, &pool, options.threads);
  // The pool's threads may still be reading the sources when a failure returns early.
  struct StopAtExit {
    Preparer& p;
    ~StopAtExit() { p.stop(); }
  } stop_at_exit{*prepared};
  for (std::size_t b = 0; b < prepared->batches(); ++b) {
    auto batch = prepared->take(b);
    if (!batch) {
      out.error = std::move(batch).error();
      return out;
    }
    assert(out.ids.size() == prepared->begin_of(b));
    auto ids = store_batch(core, account, *batch);
    if (!ids) {
      out.error = std::move(ids).error();
      return out;
    }
    out.ids.insert(out.ids.end(), ids->begin(), ids->end());
  }
  return out;
}

}  // namespace vorel::import
