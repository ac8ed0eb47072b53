// Opening the data folder, the focus cell and the choice of which blobs are still in use.
#include "core/data/root/vorel.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/data/rename/rename.h"
#include "core/data/store/mail/message_reads.h"

namespace vorel::root {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "0.1.0";

}  // namespace

std::optional<model::MailboxId> Focus::get() const {
  std::lock_guard guard(mutex_);
  return mailbox_;
}

void Focus::set(std::optional<model::MailboxId> mailbox) {
  std::lock_guard guard(mutex_);
  mailbox_ = mailbox;
}

Vorel::Vorel(fs::path dir, store::Store store, blobs::Blobs blobs)
    : parts_(std::make_shared<const Parts>(
          Parts{std::move(dir), std::move(store), std::move(blobs), std::make_shared<Focus>()})) {}

Result<Vorel> Vorel::open(const fs::path& dir) {
  VOREL_TRY(rename::adopt_osty_data(dir));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::io(ec.message()));
  // Sign-in reads "oauth-clients.env" through the context made for this same folder, not from a
  // process-wide one, so a second core in the process reads its own folder's file.
  VOREL_ASSIGN(auto store, store::Store::open(dir / "vorel.sqlite"));
  return Vorel(dir, std::move(store), blobs::Blobs(dir / "blobs"));
}

std::optional<model::Mailbox> Vorel::next_mailbox(std::vector<model::Mailbox>& mailboxes) const {
  if (mailboxes.empty()) return std::nullopt;
  auto pick = mailboxes.begin();
  if (auto focused = focus()->get()) {
    auto found = std::find_if(mailboxes.begin(), mailboxes.end(),
                              [&](const model::Mailbox& m) { return m.id == *focused; });
    if (found != mailboxes.end()) pick = found;
  }
  model::Mailbox next = std::move(*pick);
  mailboxes.erase(pick);
  return next;
}

Result<blobs::Collected> Vorel::collect_blobs(std::chrono::seconds min_age) const {
  VOREL_ASSIGN(auto names, store().read(store::lookups::blobs_in_use));
  std::unordered_set<std::string> keep(std::make_move_iterator(names.begin()),
                                       std::make_move_iterator(names.end()));
  return blobs().collect(keep, min_age);
}

std::string greeting() { return "Vorel core " + std::string(kVersion) + " is running"; }

fs::path default_data_dir() {
  // The XDG base directories are this desktop's place for application data.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
    return fs::path(data) / "Vorel";
  fs::path base = ".local/share/Vorel";
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / base;
  return base;
}

}  // namespace vorel::root
