// The core root: the opened data folder with its store and blob store, and the shared cell of
// the mailbox the user is looking at. The bridge opens one and hands clones to the engine and
// to every core operation that needs the store or the blobs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/blobs/blobs.h"
#include "core/data/store/db/store.h"

namespace vorel::root {

// The mailbox the user is looking at; the sync takes it first. Shared by all clones of a root
// and by the engine, which sets it.
class Focus {
 public:
  std::optional<model::MailboxId> get() const;
  void set(std::optional<model::MailboxId> mailbox);

 private:
  mutable std::mutex mutex_;
  std::optional<model::MailboxId> mailbox_;
};

class Vorel {
 public:
  // Opens the data folder dir: adopts Osty's data when there is some, creates dir with its
  // parents, and opens "vorel.sqlite" in it with its migrations. The blob folder "blobs" is not
  // created until the first blob is stored. The first failing step's error is returned unchanged.
  static Result<Vorel> open(const std::filesystem::path& dir);

  const store::Store& store() const { return parts_->store; }
  const blobs::Blobs& blobs() const { return parts_->blobs; }
  const std::filesystem::path& dir() const { return parts_->dir; }
  const std::shared_ptr<Focus>& focus() const { return parts_->focus; }

  // Takes the next mailbox to sync out of mailboxes: the focused one when it is in the list,
  // else the first. The others keep their order. None when the list is empty.
  std::optional<model::Mailbox> next_mailbox(std::vector<model::Mailbox>& mailboxes) const;

  // Removes blob files at least min_age old that no message, outbox row or event names.
  // A database error is returned and nothing is removed.
  Result<blobs::Collected> collect_blobs(std::chrono::seconds min_age) const;

 private:
  Vorel(std::filesystem::path dir, store::Store store, blobs::Blobs blobs);

  // Fixed once opened, so every clone shares one copy: a clone costs one count, not two
  // paths allocated here and freed on some other thread.
  struct Parts {
    std::filesystem::path dir;
    store::Store store;
    blobs::Blobs blobs;
    std::shared_ptr<Focus> focus;
  };
  std::shared_ptr<const Parts> parts_;
};

// "Vorel core 0.1.0 is running".
std::string greeting();

// Where the desktop keeps the core's data: "$XDG_DATA_HOME/Vorel" when that is an absolute
// path, else "$HOME/.local/share/Vorel", else ".local/share/Vorel" relative to the working
// folder. The front end picks its own folder; this gives the same one outside test mode.
std::filesystem::path default_data_dir();

}  // namespace vorel::root
