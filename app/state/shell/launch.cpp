// Launch settings for automated runs (tests, timing, screenshots): a few user defaults, usually
// given as "-Key value" arguments, put the model into a chosen state right after start-up. The
// ones that change mail act only on a test data folder, so a stray argument never touches the
// user's real mail.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

using namespace std::chrono_literals;

// A decimal i64: an optional sign and digits, nothing else.
std::optional<int64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> folderId(const platform::Defaults& defaults) {
  const auto value = defaults.value("VorelEmpty");
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return decimal(*text);
  if (const auto* number = std::get_if<int64_t>(&*value)) return *number;
  return std::nullopt;
}

std::optional<SettingsPage> settingsPage(const std::string& name) {
  using Kind = SettingsPage::Kind;
  if (name == "ai") return SettingsPage{Kind::ai};
  if (name == "appearance") return SettingsPage{Kind::appearance};
  if (name == "calendar") return SettingsPage{Kind::calendar};
  return std::nullopt;
}

std::optional<PaletteMode> paletteMode(const std::string& name) {
  if (name == "commands") return PaletteMode::commands;
  if (name == "snooze") return PaletteMode::snooze;
  if (name == "move") return PaletteMode::move;
  if (name == "label") return PaletteMode::label;
  if (name == "themes") return PaletteMode::themes;
  return std::nullopt;
}

std::optional<client::ThreadAction> threadAction(const std::string& name) {
  using A = client::ThreadAction;
  if (name == "archive") return A{A::Archive{}};
  if (name == "trash") return A{A::Trash{}};
  if (name == "unread") return A{A::MarkUnread{}};
  if (name == "star") return A{A::Flag{}};
  return std::nullopt;
}

}  // namespace

void AppModel::launch() {
  const auto& defaults = *env_.defaults;
  const bool testMode = testFolder().has_value();

  if (auto search = defaults.text("VorelSearch")) {
    list().setSource(ListSource::allMail());
    list().setSearch(std::move(*search));
  }

  // The two launch settings that act on mail (empty a folder, archive or trash a conversation)
  // act only on a test data folder: a stray default must never touch a person's real mail.
  if (const auto id = folderId(defaults); id && testMode) {
    // The folders arrive with the first account reload, which the wait leaves time for.
    env_.main->after(2s, [this, alive = alive_, id = *id] {
      if (!*alive) return;
      for (const auto& section : list().accounts.get()) {
        for (const auto& folder : section.mailboxes) {
          if (folder.id != id) continue;
          const auto source = ListSource::mailbox(folder.id, folder.name);
          list().setSource(source);
          list().setConfirmEmpty(source);
          return;
        }
      }
    });
  }

  if (const auto name = defaults.text("VorelSettings")) {
    if (const auto page = settingsPage(*name)) openSettings(*page);
  }

  if (const auto theme = defaults.text("VorelTheme"); theme && env_.previewTheme) {
    env_.previewTheme(*theme);
  }

  if (const auto name = defaults.text("VorelPalette")) {
    if (const auto mode = paletteMode(*name)) palette.set(*mode);
  }

  if (!defaults.flag("VorelOpenFirst")) return;
  const auto rows = list().page(0, 1);
  if (rows.empty()) return;
  const int64_t thread = rows.front().threadId;
  reader().open(thread);

  if (defaults.flag("VorelTiming")) reopen(thread, 5);

  if (!testMode) return;  // see VorelEmpty above
  const auto action = defaults.text("VorelAction");
  if (!action) return;
  if (*action == "reply") {
    env_.main->after(2s, [this, alive = alive_, thread] {
      if (*alive) composer().reply(client::ReplyMode::reply, thread);
    });
  } else if (auto chosen = threadAction(*action)) {
    // The name itself is the toast's text.
    env_.main->after(2s,
                     [this, alive = alive_, thread, todo = std::move(*chosen), label = *action] {
                       if (*alive) act(todo, label, thread);
                     });
  }
}

void AppModel::reopen(int64_t threadID, int rounds) {
  if (rounds <= 0) return;
  env_.main->after(1s, [this, alive = alive_, threadID, rounds] {
    if (!*alive) return;
    // Nothing selected first, so each round is a fresh open with its own timing line.
    list().selectedThreadID.set(std::nullopt);
    reader().open(threadID);
    reopen(threadID, rounds - 1);
  });
}

}  // namespace vorel::app
