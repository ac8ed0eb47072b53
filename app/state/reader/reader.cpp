// The reader's state (this folder): the model of the open conversation (reader_model.h), and
// handing its attachments to the desktop safely (attachment_file.h).
//
// The reader: opening a conversation and marking it read, reloading it when stored mail changes,
// closing it, opening and saving attachments, and leaving the mailing list behind it. The core's
// answers arrive on a bridge thread; each hops to the main thread and is applied only while the
// model lives and, for the conversation's own view, while that conversation is still selected.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/attachment_file.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

namespace fs = std::filesystem;

// An error toast's text, shown as any other failed call's.
struct Failed : std::exception {
  explicit Failed(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// The last component of a folder's path, as the folder's name ("/a/Invoices/" gives "Invoices").
std::string folderName(const std::string& folder) {
  fs::path path(folder);
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// A web address the default browser may open: http or https, nothing a shell or viewer would
// split or take for more than one address.
bool isWebAddress(const std::string& url) {
  bool web = false;
  for (std::string_view scheme : {"https://", "http://"}) {
    web = web || (url.starts_with(scheme) && url.size() > scheme.size());
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return web;
}

}  // namespace

ReaderModel::ReaderModel(AppModel& app, std::shared_ptr<client::CoreApi> core,
                         std::shared_ptr<bool> alive)
    : app_(app), env_(app.environment()), core_(std::move(core)), alive_(std::move(alive)) {}

void ReaderModel::cancelMarkRead() {
  markReadTask_.cancel();
  markReadTask_ = {};
}

void ReaderModel::open(int64_t threadID, bool markRead) {
  if (app_.list().selectedThreadID.get() != threadID) {
    // Another conversation starts with every message as the reader lays it out, and with no
    // answer options or card popover left from the one before.
    app_.invitations().answerChoices.set(AnswerChoices{});
    app_.invitations().rsvpPanel.set(std::nullopt);
    app_.invitations().rsvpMessage.set(std::nullopt);
    app_.invitations().cardFailure.set(std::nullopt);
    expandedMessages.set({});
    app_.list().selectedThreadID.set(threadID);
  }
  app_.list().selectedThreads.set({threadID});
  app_.ai().showSummary(threadID);
  const auto began = env_.clock->uptime();

  heldRead_.reset();
  markReadTask_.cancel();
  markReadTask_ = {};
  if (markRead) markReadSoon(threadID);
  loadThread(threadID, began);
}

void ReaderModel::openHeld(int64_t threadID) {
  open(threadID, /*markRead=*/false);
  heldRead_ = threadID;
}

void ReaderModel::markHeldRead() {
  const auto held = std::exchange(heldRead_, std::nullopt);
  if (held && app_.list().selectedThreadID.get() == held) markReadSoon(*held);
}

void ReaderModel::markReadSoon(int64_t threadID) {
  // Only a conversation that stays selected for a second is marked read, so moving through the
  // list with the arrow keys leaves the rows passed over unread.
  markReadTask_.cancel();
  markReadTask_ = env_.main->after(std::chrono::seconds(1), [this, alive = alive_, threadID] {
    if (!*alive || app_.list().selectedThreadID.get() != threadID) return;
    // Noted first: the core's word of the change may come while perform runs.
    app_.list().noteReadWhileShown({threadID});
    try {
      core_->perform(client::ThreadAction{client::ThreadAction::MarkRead{}}, {threadID},
                     app_.list().listContext());
    } catch (const std::exception& caught) {
      logFailure("markRead", caught);
      // Marking read on opening is no action of the user's: no toast, no undo.
    }
  });
}

void ReaderModel::refreshOpenThread() {
  const auto& selected = app_.list().selectedThreadID.get();
  const auto& shown = openThread.get();
  if (!selected || !shown || shown->threadId != *selected) return;
  if (app_.composer().compose().get()) return;
  loadThread(*selected, std::nullopt);
}

void ReaderModel::loadThread(int64_t threadID,
                             std::optional<std::chrono::steady_clock::time_point> began) {
  const uint64_t load = ++readerLoads_;
  auto apply = [this, threadID, began, load](client::Outcome<client::ThreadView> outcome) {
    if (!outcome) {
      // A failed reload or open leaves the reader as it was; a failed open says why.
      if (!began) return;
      const std::string text = failureMessage(outcome.error());
      app_.list().lastError.set(text);
      app_.timing("open thread " + std::to_string(threadID) + " failed: " + text);
      return;
    }
    // The user moved on, or a newer load of the reader already answered.
    if (app_.list().selectedThreadID.get() != threadID || load < readerShown_) return;
    readerShown_ = load;
    const auto& shown = openThread.get();
    if (!began) {
      if (shown && shown->html == outcome->html) return;
      openThread.set(std::move(*outcome));
      if (const auto& s = app_.ai().summary.get(); s && s->threadID == threadID)
        s->refresh(app_.ai().settings->label);
      return;
    }
    const uint32_t messages = outcome->messageCount;
    openThread.set(std::move(*outcome));
    const std::chrono::duration<double, std::milli> elapsed = env_.clock->uptime() - *began;
    char line[128];
    std::snprintf(line, sizeof line, "open thread %lld: %.1f ms (%d messages)",
                  static_cast<long long>(threadID), elapsed.count(), static_cast<int>(messages));
    app_.timing(line);
  };
  core_->openThread(
      threadID, env_.appCss, env_.utcOffset(),
      [main = env_.main, alive = alive_, apply](client::Outcome<client::ThreadView> outcome) {
        main->post([alive, apply, outcome = std::move(outcome)]() mutable {
          if (*alive) apply(std::move(outcome));
        });
      });
}

void ReaderModel::closeThread() {
  markReadTask_.cancel();
  heldRead_.reset();
  app_.list().selectedThreadID.set(std::nullopt);
  app_.list().selectedThreads.set({});
  openThread.set(std::nullopt);
  app_.ai().showSummary(std::nullopt);
  app_.list().cursorRow.set(std::nullopt);
  app_.list().cursor.assign(Cursor{0, 0});
}

void ReaderModel::openAttachment(int64_t message, uint32_t index) {
  core_->attachment(
      message, index,
      [this, main = env_.main, alive = alive_, message,
       index](client::Outcome<client::AttachmentData> outcome) {
        main->post([this, alive, message, index, outcome = std::move(outcome)]() mutable {
          if (!*alive) return;
          if (!outcome) return app_.showError(Failed(failureMessage(outcome.error())));
          const std::string name = safeFileName(outcome->name);
          // The desktop's opener runs programs, scripts and launchers instead of
          // showing them.
          if (isRunnable(outcome->name, outcome->mimeType, outcome->bytes)) {
            return app_.showError(
                Failed("Not opened: \u201c" + name + "\u201d could run as a program"));
          }
          attachmentToOpen.assign(
              AttachmentToOpen{message, index, name, outcome->mimeType, std::move(outcome->bytes)});
        });
      });
}

void ReaderModel::confirmAttachment(AttachmentToOpen asked) {
  if (attachmentToOpen.get() == asked) attachmentToOpen.set(std::nullopt);
  std::string base = env_.temporaryFolder;
  std::vector<std::string> folders;
  if (base.empty()) {
    // The system's shared temporary folder: a folder of this user's own inside it first.
    std::error_code ec;
    base = fs::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
    folders.push_back("vorel-" + std::to_string(::geteuid()));
  }
  folders.push_back("attachments");
  folders.push_back(std::to_string(asked.message) + "-" + std::to_string(asked.index));
  auto written = writePrivateFile(base, folders, asked.name, asked.bytes);
  if (!written) return app_.showError(Failed(written.error()));
  if (env_.openFile) env_.openFile(*written);
}

void ReaderModel::saveAttachments(int64_t message) {
  if (!env_.chooseFolder) return;
  env_.chooseFolder([this, alive = alive_, message](std::optional<std::string> folder) {
    if (!*alive || !folder || folder->empty()) return;
    core_->saveAttachments(
        message, *folder,
        [this, main = env_.main, alive,
         folder = *folder](client::Outcome<std::vector<std::string>> outcome) {
          main->post([this, alive, folder, outcome = std::move(outcome)] {
            if (!*alive) return;
            if (!outcome) return app_.showError(Failed(failureMessage(outcome.error())));
            const size_t n = outcome->size();
            const std::string saved =
                "Saved " + std::to_string(n) + " attachment" + (n == 1 ? "" : "s") + " to ";
            app_.show(Toast{newUuid(), saved + folderName(folder), std::nullopt, std::nullopt});
            if (n == 0 || !env_.revealFiles) return;
            // Where no file manager shows the files, the folder's name alone does not say where
            // they went: the toast names the whole path.
            std::string where = folder;
            while (where.size() > 1 && where.back() == '/') where.pop_back();
            env_.revealFiles(*outcome, [this, alive, saved, where, n] {
              if (!*alive) return;
              app_.show(Toast{
                  newUuid(),
                  saved + where + ". No file manager could show " + (n == 1 ? "it." : "them."),
                  std::nullopt, std::nullopt});
            });
          });
        });
  });
}

void ReaderModel::unsubscribe() {
  std::optional<int64_t> threadID = app_.list().selectedThreadID.get();
  if (!threadID && app_.list().cursorRow.get()) threadID = app_.list().cursorRow.get()->threadId;
  if (!threadID) return;
  app_.show(Toast{newUuid(), "Unsubscribing…", std::nullopt, std::nullopt});
  core_->unsubscribe(*threadID, [this, main = env_.main, alive = alive_, id = *threadID](
                                    client::Outcome<client::UnsubscribeResult> outcome) {
    main->post([this, alive, id, outcome = std::move(outcome)] {
      if (!*alive) return;
      auto plain = [this](std::string text) {
        app_.show(Toast{newUuid(), std::move(text), std::nullopt, std::nullopt});
      };
      if (!outcome) return plain("Couldn't unsubscribe: " + failureMessage(outcome.error()));
      using R = client::UnsubscribeResult;
      std::string text;
      if (const auto* left = std::get_if<R::Unsubscribed>(&outcome->value)) {
        text = "Unsubscribed from " + left->list + " and archived";
      } else if (const auto* mailed = std::get_if<R::Emailed>(&outcome->value)) {
        text = "Sent an unsubscribe email to " + mailed->to + " and archived";
      } else if (const auto* page = std::get_if<R::OpenPage>(&outcome->value)) {
        if (isWebAddress(page->url) && env_.openURL) env_.openURL(page->url);
        text = "Opened " + page->list + "'s unsubscribe page and archived";
      } else {
        return plain("This conversation has no unsubscribe link");
      }
      // The archive's toast carries the result; when the conversation was archived already
      // there is nothing to undo and act shows nothing, but the user still learns the outcome.
      const auto before = app_.toast.get();
      app_.act(client::ThreadAction{client::ThreadAction::Archive{}}, text, id);
      if (app_.toast.get() == before) plain(text);
    });
  });
}

}  // namespace vorel::app
