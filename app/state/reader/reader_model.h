// The reader's model: the open conversation and which of its messages are expanded, marking it
// read once it stays selected, reloading it when stored mail changes, and its attachments.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge-client/core.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

class ReaderModel {
 public:
  ReaderModel(AppModel& app, std::shared_ptr<client::CoreApi> core, std::shared_ptr<bool> alive);
  ReaderModel(const ReaderModel&) = delete;
  ReaderModel& operator=(const ReaderModel&) = delete;

  platform::Observed<std::optional<client::ThreadView>> openThread;
  platform::Observed<std::map<int64_t, bool>> expandedMessages;
  // An attachment fetched to be opened, while the window asks whether to open it.
  struct AttachmentToOpen {
    int64_t message = 0;
    uint32_t index = 0;
    std::string name;  // already made a safe file name
    std::string mimeType;
    std::vector<uint8_t> bytes;
    bool operator==(const AttachmentToOpen&) const = default;
  };
  platform::Observed<std::optional<AttachmentToOpen>> attachmentToOpen;

  // Opens a conversation; one that stays open a second is marked read, unless `markRead` is
  // false (an undo bringing it back as it was).
  void open(int64_t threadID, bool markRead = true);
  // Opens a conversation shown only because a query is being typed: it stays as it is, unread or
  // not, until the person acts on it (markHeldRead).
  void openHeld(int64_t threadID);
  // The person acted on the conversation openHeld showed (Return, or moving into the list or the
  // reader): it is marked read once it stays open a second, as any other.
  void markHeldRead();
  // The conversation openHeld showed while the person has not acted on it yet.
  std::optional<int64_t> heldRead() const { return heldRead_; }
  void refreshOpenThread();
  void closeThread();
  // Fetches an attachment; a program, script or launcher is refused with a toast, anything else
  // waits in attachmentToOpen for the user's yes.
  void openAttachment(int64_t message, uint32_t index);
  // The user said yes to an attachment of attachmentToOpen: writes it into a private folder and
  // opens it with its default application. Setting attachmentToOpen to none instead says no.
  void confirmAttachment(AttachmentToOpen asked);
  void saveAttachments(int64_t message);
  void unsubscribe();
  // Drops the pending mark-read of opening: the selection changed, or the user set the read
  // state by hand.
  void cancelMarkRead();

 private:
  // Loads a conversation into the reader: an open when `began` (the moment open was called) is
  // set, a reload otherwise.
  void loadThread(int64_t threadID, std::optional<std::chrono::steady_clock::time_point> began);

  AppModel& app_;
  const AppEnvironment& env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<bool> alive_;

  // Marks `threadID` read once it stays selected a second.
  void markReadSoon(int64_t threadID);

  platform::Task markReadTask_;
  std::optional<int64_t> heldRead_;
  // Loads of the reader started, and the newest of them whose answer the reader took, so a late
  // answer never replaces a newer one.
  uint64_t readerLoads_ = 0;
  uint64_t readerShown_ = 0;
};

}  // namespace vorel::app
