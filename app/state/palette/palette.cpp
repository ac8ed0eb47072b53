// The command palette's rows per mode, their folding, scoring and order, and choosing a row.
#include "app/state/palette/palette.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/kit/when_format.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/commands.h"

namespace vorel::app {

namespace {

using client::ThreadAction;

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// User-perceived characters, so that a letter and its marks count and match as one.
std::vector<std::string> characters(std::string_view text) {
  // setText and next change the iterator's state, so each thread builds its own at first use and
  // keeps it for later calls. A failed creation leaves a null pointer, which is kept too and sends
  // that thread to the loop over code points below.
  static thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  const icu::UnicodeString u = unicode(text);
  std::vector<std::string> out;
  if (!breaks) {
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      out.push_back(utf8(u.tempSubStringBetween(i, u.moveIndex32(i, 1))));
    }
    return out;
  }
  // The iterator reads u in place, so u must stay alive and unchanged until the loop ends. The
  // iterator outlives u, but the next call gives it new text before moving it again.
  breaks->setText(u);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
    out.push_back(utf8(u.tempSubStringBetween(start, end)));
    start = end;
  }
  return out;
}

// The icon of a folder by its role, as the sidebar draws it.
std::string folderIcon(std::string_view role) {
  if (role == "snoozed") return "clock";
  if (role == "inbox") return "tray";
  if (role == "drafts") return "pencil";
  if (role == "sent") return "paperplane";
  if (role == "archive") return "archivebox";
  if (role == "spam") return "xmark.bin";
  if (role == "trash") return "trash";
  return "folder";
}

// The pointer leads into the accounts the model holds, so use it before that list can change. It
// is null when no account has the id, and the callers then offer no labels or folders.
const AccountSection* accountOf(const AppModel& model, int64_t accountId) {
  for (const auto& entry : model.list().accounts.get()) {
    if (entry.account.id == accountId) return &entry;
  }
  return nullptr;
}

// Decides whether commandItems offers a command in the present state. Some commands are left out,
// some need no conversation, and the rest need a row under the cursor, a few with a further
// condition. A command not named here falls to the default and needs just the cursor row.
bool listed(const AppModel& model, Command command) {
  const auto& row = model.list().cursorRow.get();
  switch (command) {
    case Command::next:
    case Command::previous:
    case Command::open:
    case Command::help:
      // commandItems builds its own help row further down, so offering the command here too would
      // show help twice.
      return false;
    case Command::search:
    case Command::undo:
    case Command::compose:
    case Command::nextSection:
    case Command::goInbox:
    case Command::goStarred:
    case Command::goSnoozed:
    case Command::goSent:
    case Command::goDrafts:
    case Command::goArchive:
      return true;
    // The invitation commands are conversation commands too: with no conversation under the
    // cursor none is offered, whatever card the reader still shows.
    case Command::accept:
    case Command::maybe:
      return row && model.invitations().shownInvitation().has_value();
    case Command::decline:
      // Declining also answers a proposal, while accept and maybe need a shown invitation.
      return row && (model.invitations().shownInvitation() || model.invitations().shownProposal());
    case Command::propose: {
      const auto shown = model.invitations().shownInvitation();
      return row && shown && shown->newTime;
    }
    case Command::label: {
      if (!row) return false;
      const auto* entry = accountOf(model, row->accountId);
      return entry && entry->account.hasLabels;
    }
    default:
      return row.has_value();
  }
}

PaletteItem item(std::string id, std::string title, std::string detail, std::string icon,
                 std::function<void()> run) {
  PaletteItem i;
  i.id = std::move(id);
  i.title = std::move(title);
  i.detail = std::move(detail);
  i.icon = std::move(icon);
  i.run = std::move(run);
  return i;
}

bool isTimeMode(PaletteMode mode) {
  return mode == PaletteMode::snooze || mode == PaletteMode::sendLater ||
         mode == PaletteMode::remind;
}

}  // namespace

// Decomposing splits a letter from its marks, so the marks can be dropped alone; case folding and
// recomposing follow. "Café" becomes "Cafe" plus U+0301, then "Cafe", then "cafe". Titles and
// queries must both pass through here, or score compares unlike characters.
std::string fold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU has no normalizer to give, the text comes back unfolded, and matching goes on but minds
  // case and accents.
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString decomposed = nfd->normalize(unicode(text), status);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
  }
  bare.foldCase();
  const icu::UnicodeString composed = nfc->normalize(bare, status);
  return U_FAILURE(status) ? utf8(bare) : utf8(composed);
}

// The space separator type covers more than the ASCII space, for example the no-break space
// U+00A0. Text of nothing but blanks ends with start equal to end and gives "".
std::string trimmed(std::string_view text) {
  const icu::UnicodeString u = unicode(text);
  auto blank = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && blank(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = u.moveIndex32(end, -1);
    if (!blank(u.char32At(before))) break;
    end = before;
  }
  return utf8(u.tempSubStringBetween(start, end));
}

// Both arguments must be folded already. A prefix scores 1000 - n, a run further in 500 - n and
// scattered characters 5 * adjacent - n, where n is the title's length in characters, so of two
// prefix matches the shorter title ranks higher. "arc" gives "Archive" 1000 - 7 = 993 and "Go to
// Archive" 500 - 13 = 487.
std::optional<int> score(std::string_view title, std::string_view query) {
  const auto t = characters(title);
  const auto q = characters(query);
  const int n = static_cast<int>(t.size());
  if (q.size() <= t.size() && std::equal(q.begin(), q.end(), t.begin())) return 1000 - n;
  if (std::search(t.begin(), t.end(), q.begin(), q.end()) != t.end()) return 500 - n;
  // Greedy subsequence from the left; a character right after the previous match adds 5.
  int adjacent = 0;
  // from is one past the previous match, so a find that lands exactly there is adjacent. For
  // "gocal" in "go to calendar" the matches are at 0, 1, 6, 7 and 8; those at 1, 7 and 8 are
  // adjacent, which gives 5 * 3 - 14 = 1.
  size_t from = 0;
  for (size_t k = 0; k < q.size(); ++k) {
    const auto at = std::find(t.begin() + static_cast<ptrdiff_t>(from), t.end(), q[k]);
    if (at == t.end()) return std::nullopt;
    const auto index = static_cast<size_t>(at - t.begin());
    // from starts at 0, so without the test on k a first character found at position 0 would count
    // as adjacent.
    if (k > 0 && index == from) ++adjacent;
    from = index + 1;
  }
  return 5 * adjacent - n;
}

// Runs the mode's builder, then drops the rows whose title gets no score and sorts the rest. The
// time modes return first, because scoring by title would drop the row for a time read from the
// typed words.
std::vector<PaletteItem> paletteItems(AppModel& model, PaletteMode mode, const std::string& text,
                                      const PaletteServices& services) {
  if (isTimeMode(mode)) return timeItems(model, mode, text);
  std::vector<PaletteItem> rows;
  switch (mode) {
    case PaletteMode::commands:
      rows = commandItems(model, services);
      break;
    case PaletteMode::snippets:
      rows = snippetItems(model, services);
      break;
    case PaletteMode::move:
      rows = moveItems(model);
      break;
    case PaletteMode::label:
      rows = labelItems(model);
      break;
    case PaletteMode::themes:
      rows = themeItems(model, text, services);
      break;
    default:
      break;
  }
  // themeItems got the raw text above, since it tells an empty field from one holding a space;
  // scoring needs the folded and trimmed form.
  const std::string query = trimmed(fold(text));
  if (query.empty()) return rows;

  std::vector<std::pair<int, PaletteItem>> ranked;
  for (auto& row : rows) {
    if (auto s = score(fold(row.title), query)) ranked.emplace_back(*s, std::move(row));
  }
  // The sort has to be stable, because for equal scores the builder's order decides. For "go to"
  // the command and the folder titled "Go to Inbox" both score 1000 - 11 = 989, and the command
  // stays first.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<PaletteItem> out;
  out.reserve(ranked.size() + 1);
  for (auto& [s, row] : ranked) out.push_back(std::move(row));
  // Appended after the ranking, this row comes last and is the one left when nothing matches. Its
  // closure holds a copy of the text, because Palette::choose closes the palette, which may
  // destroy the typed text, before running the row.
  if (mode == PaletteMode::commands) {
    // The text as typed, spaces and all, is what the search looks for.
    out.push_back(
        item("search-text", "Search for “" + text + "”", "", "magnifyingglass", [&model, text] {
          model.list().setSource(ListSource::allMail());
          model.list().setSearch(text);
        }));
  }
  return out;
}

// The order of the pushes matters twice: it is the order shown for blank text and the tie-break
// after scoring.
std::vector<PaletteItem> commandItems(AppModel& model, const PaletteServices& services) {
  std::vector<PaletteItem> rows;
  for (Command c : allCommands) {
    if (!listed(model, c)) continue;
    PaletteItem row = item(std::string(text(c)), std::string(title(c)), "", std::string(icon(c)),
                           [&model, c] { model.run(c); });
    row.keys = std::string(keys(c));
    rows.push_back(std::move(row));
  }

  for (const auto& section : model.list().sections.get()) {
    rows.push_back(item("section-" + std::to_string(section.id), "Show " + section.name,
                        section.query, "rectangle.split.3x1", [&model, section] {
                          model.list().setSource(ListSource::unifiedInbox());
                          model.list().setSection(section);
                        }));
  }
  for (const auto& entry : model.list().accounts.get()) {
    for (const auto& box : entry.mailboxes) {
      rows.push_back(item("box-" + std::to_string(box.id), "Go to " + box.name,
                          entry.account.address, "folder", [&model, id = box.id, name = box.name] {
                            model.list().setSource(ListSource::mailbox(id, name));
                          }));
    }
  }

  // Mark All as Read passes no source to the model, while Empty Trash carries a copy of the source
  // it was built for.
  const ListSource& source = model.list().source().get();
  rows.push_back(item("mark-all-read", "Mark All as Read", source.name(), "envelope.open",
                      [&model] { model.list().markAllRead(std::nullopt); }));
  if (!model.list().trashFolders(source).empty()) {
    rows.push_back(item("empty-trash", "Empty Trash…", "", "trash.slash",
                        [&model, source] { model.list().setConfirmEmpty(source); }));
  }
  // An open draft wins: the find-time row is then not offered, even when a conversation is
  // selected.
  if (model.composer().compose().get()) {
    rows.push_back(item("insert-availability", "Insert my availability",
                        "Free times in the next working days", "calendar.badge.clock",
                        [&model] { model.invitations().insertMyAvailability(); }));
  } else if (model.list().selectedThreadID.get()) {
    rows.push_back(item("find-time", "Find a time", "With the people on this conversation",
                        "calendar.badge.clock",
                        [&model] { model.invitations().findTimeForConversation(); }));
  }
  const auto& next = model.calendar().nextMeeting.get();
  PaletteItem join = item("join-next", "Join next meeting", next ? next->title : "", "video",
                          [&model] { model.joinNextMeeting(); });
  join.keys = "⇧⌘J";
  rows.push_back(std::move(join));

  if (model.mode().get() == AppMode::calendar) {
    PaletteItem mail =
        item("mail", "Go to Mail", "", "tray", [&model] { model.setMode(AppMode::mail); });
    mail.keys = "⌘1";
    rows.push_back(std::move(mail));
  } else {
    PaletteItem calendar = item("calendar", "Go to Calendar", "", "calendar",
                                [&model] { model.setMode(AppMode::calendar); });
    calendar.keys = "⌘2";
    rows.push_back(std::move(calendar));
    // The title is fixed when the row is built, but the closure reads the panel's state again when
    // it runs, so it flips whatever holds then.
    PaletteItem panel =
        item("day-panel",
             model.showsDayPanel().get() ? "Hide today beside mail" : "Show today beside mail", "",
             "sidebar.right", [&model] { model.setShowsDayPanel(!model.showsDayPanel().get()); });
    panel.keys = "⇧C";
    rows.push_back(std::move(panel));
  }

  rows.push_back(item("calendar-settings", "Calendar Settings…", "", "gearshape", [&model] {
    model.openSettings(SettingsPage{SettingsPage::Kind::calendar});
  }));
  rows.push_back(item("sync", "Sync now", "", "arrow.triangle.2.circlepath", [&model] {
    try {
      model.core().syncNow();
    } catch (const std::exception& e) {
      model.showError(e);
    }
  }));
  PaletteItem help =
      item("help", "Keyboard shortcuts", "", "keyboard", [&model] { model.showsHelp.set(true); });
  help.keys = "?";
  rows.push_back(std::move(help));
  PaletteItem themes = item("themes", "Change Theme…", "", "paintpalette",
                            [&model] { model.palette.set(PaletteMode::themes); });
  // Without this, choose would close the palette first and ask the message list to take the focus,
  // although the row goes on in the palette's theme mode.
  themes.keepsOpen = true;
  rows.push_back(std::move(themes));
  if (auto match = matchSystemItem(model, services)) rows.push_back(std::move(*match));
  rows.push_back(item("appearance-settings", "Appearance Settings…", "", "gearshape", [&model] {
    model.openSettings(SettingsPage{SettingsPage::Kind::appearance});
  }));
  return rows;
}

// Both the command list and the theme list call this. The row holds the bare themes pointer, so
// the object behind it must outlive the row.
std::optional<PaletteItem> matchSystemItem(AppModel& model, const PaletteServices& services) {
  PaletteThemes* themes = services.themes;
  if (!themes || !themes->pinned()) return std::nullopt;
  return item("match-system", "Match System Appearance", "", "circle.lefthalf.filled",
              [&model, themes] {
                const auto [light, dark] = themes->matchSystem();
                model.show(plainToast("Matching the system again, with " + light +
                                      " in light mode and " + dark + " in dark mode."));
              });
}

// The typed words give the first row if the core reads a time in them; the presets follow,
// filtered by a plain search in their labels. That search folds no accents, so "manana" does not
// find "Mañana", unlike in the scored modes.
std::vector<PaletteItem> timeItems(AppModel& model, PaletteMode mode, const std::string& text) {
  std::string verb;
  std::string icon;
  switch (mode) {
    case PaletteMode::snooze:
      verb = "Snooze until", icon = "clock";
      break;
    case PaletteMode::sendLater:
      verb = "Send", icon = "paperplane";
      break;
    case PaletteMode::remind:
      verb = "Remind me if no reply by", icon = "bell";
      break;
    default:
      return {};
  }
  const int32_t offset = model.environment().utcOffset();
  // The closure takes copies of the mode, the time and its text, since it may run after the
  // palette that held them is gone.
  auto chosen = [&model, mode](int64_t at, std::string when) -> std::function<void()> {
    return [&model, mode, at, when = std::move(when)] {
      switch (mode) {
        case PaletteMode::snooze:
          model.act({ThreadAction::Snooze{at}}, "Snoozed until " + when, std::nullopt);
          return;
        case PaletteMode::sendLater:
          model.composer().sendCompose(at, when);
          return;
        default:
          // This stores the reminder with the composer; it reaches the core with a later send.
          model.composer().composeReminder.set(Reminder{at, when});
          return;
      }
    };
  };

  std::vector<PaletteItem> rows;
  const std::string typed = trimmed(text);
  if (!typed.empty()) {
    std::optional<int64_t> at;
    // A failure here is ordinary while someone is still typing, so it is not logged, unlike a
    // failure to get the presets.
    try {
      at = model.core().parseTime(typed, offset);
    } catch (const std::exception&) {
      // Words the core cannot read offer no time of their own.
    }
    if (at) {
      const std::string when = whenFormat(*at, model.environment());
      rows.push_back(item("typed", verb + " " + when, "", icon, chosen(*at, when)));
    }
  }
  std::vector<client::SnoozeChoice> presets;
  try {
    presets = model.core().snoozePresets(offset);
  } catch (const std::exception& caught) {
    logFailure("snoozePresets", caught);
  }
  const std::string wanted = lowered(typed);
  for (const auto& preset : presets) {
    if (!typed.empty() && lowered(preset.label).find(wanted) == std::string::npos) continue;
    const std::string when = whenFormat(preset.at, model.environment());
    rows.push_back(
        item("preset-" + preset.label, preset.label, when, icon, chosen(preset.at, when)));
  }
  return rows;
}

// The targets come from the account of the row under the cursor. With no such row, or an account
// the model does not list, there are none.
std::vector<PaletteItem> moveItems(AppModel& model) {
  const auto& row = model.list().cursorRow.get();
  if (!row) return {};
  const auto* entry = accountOf(model, row->accountId);
  if (!entry) return {};
  std::vector<PaletteItem> rows;
  for (const auto& box : entry->mailboxes) {
    const std::string role = box.role.value_or("");
    // Snoozing and drafting have their own ways in; moving there makes no sense.
    if (role == "snoozed" || role == "drafts") continue;
    rows.push_back(item("move-" + std::to_string(box.id), box.name, role, folderIcon(role),
                        [&model, id = box.id, name = box.name] {
                          model.act({ThreadAction::MoveTo{id}}, "Moved to " + name, std::nullopt);
                        }));
  }
  return rows;
}

std::vector<PaletteItem> labelItems(AppModel& model) {
  const auto& row = model.list().cursorRow.get();
  if (!row) return {};
  std::vector<client::LabelChoice> labels;
  try {
    labels = model.core().threadLabels(row->threadId);
  } catch (const std::exception& caught) {
    logFailure("threadLabels", caught);
    // Opening the picker already told the user why (an account without labels).
    return {};
  }
  std::vector<PaletteItem> rows;
  for (const auto& label : labels) {
    // The label's state and the conversation are copied when the row is built, so the row changes
    // that conversation even if the cursor has moved since.
    PaletteItem i = item("label-" + std::to_string(label.mailboxId), label.name, "", "tag",
                         [&model, label, thread = row->threadId] {
                           if (label.applied) {
                             model.act({ThreadAction::RemoveLabel{label.mailboxId}},
                                       "Removed " + label.name, thread);
                           } else {
                             model.act({ThreadAction::AddLabel{label.mailboxId}},
                                       "Labelled " + label.name, thread);
                           }
                         });
    i.checked = label.applied;
    rows.push_back(std::move(i));
  }
  return rows;
}

std::vector<PaletteItem> snippetItems(AppModel& model, const PaletteServices& services) {
  std::vector<client::SnippetInfo> snippets;
  try {
    snippets = model.core().snippets();
  } catch (const std::exception& caught) {
    logFailure("snippets", caught);
    return {};
  }
  std::vector<PaletteItem> rows;
  for (const auto& snippet : snippets) {
    std::string plain;
    try {
      for (const auto& span : model.core().bodySpans(snippet.body)) plain += span.text;
    } catch (const std::exception& caught) {
      logFailure("bodySpans", caught);
      // Only the detail line is lost.
    }
    std::string firstLine;
    // Finds the first line that is not empty; npos is clamped to the size, so a last line without
    // a break counts too. In "\n\nThanks for this!\nBest" start goes 0, 1, 2 and end is then 18,
    // which gives "Thanks for this!". For "\n\n" start reaches 3, past the size of 2, and the
    // detail stays "".
    for (size_t start = 0; start <= plain.size();) {
      const size_t end = std::min(plain.find('\n', start), plain.size());
      if (end > start) {
        firstLine = plain.substr(start, end - start);
        break;
      }
      start = end + 1;
    }
    rows.push_back(item("snippet-" + std::to_string(snippet.id), snippet.name, firstLine,
                        "text.badge.plus",
                        [&model, insert = services.insertIntoDraft, body = snippet.body] {
                          // The draft is looked up when the row runs, because it may have been
                          // opened, closed or given other recipients since the row was built.
                          const auto& draft = model.composer().compose().get();
                          if (!draft || !insert) return;
                          try {
                            const auto filled = model.core().expandSnippet(body, draft->to);
                            // insert is called after both core calls have succeeded, so a failure
                            // in either leaves the draft as it was.
                            insert(model.core().bodySpans(filled));
                          } catch (const std::exception& e) {
                            model.showError(e);
                          }
                        }));
  }
  return rows;
}

std::vector<PaletteItem> themeItems(AppModel& model, const std::string& text,
                                    const PaletteServices& services) {
  std::vector<PaletteItem> rows;
  // The raw text is tested, the same condition under which Palette::backspace leaves this mode.
  if (text.empty()) {
    PaletteItem back = item("back", "Back to Commands", "", "chevron.left",
                            [&model] { model.palette.set(PaletteMode::commands); });
    back.keepsOpen = true;
    rows.push_back(std::move(back));
    if (auto match = matchSystemItem(model, services)) rows.push_back(std::move(*match));
  }
  PaletteThemes* themes = services.themes;
  if (!themes) return rows;
  for (const auto& theme : themes->all()) {
    PaletteItem i =
        item("theme-" + theme.id, theme.name, theme.dark ? "Dark" : "Light", "paintpalette",
             [&model, themes, theme] {
               if (!themes->pick(theme.id)) return;
               model.show(plainToast("Always using " + theme.name +
                                     ". Match the desktop again in Settings › Appearance."));
             });
    i.theme = theme.id;
    rows.push_back(std::move(i));
  }
  return rows;
}

void Palette::setText(std::string text) {
  text_ = std::move(text);
  selected_ = 0;
}

void Palette::moveDown() {
  // items() rebuilds the rows, so the limit is that of the list as it is now. An index beyond a
  // shrunken list is pulled back: 3 with no rows becomes min(4, 0) = 0.
  const int last = std::max(0, static_cast<int>(items().size()) - 1);
  selected_ = std::min(selected_ + 1, last);
}

void Palette::moveUp() { selected_ = std::max(selected_ - 1, 0); }

void Palette::choose() {
  // The index is applied to a freshly built list, which may be shorter than the one last drawn,
  // and setSelected takes any value, so the range test must come before the access.
  auto list = items();
  if (selected_ < 0 || selected_ >= static_cast<int>(list.size())) return;
  // Copied out first: closing may destroy this palette, and the row must still run.
  PaletteItem chosen = std::move(list[static_cast<size_t>(selected_)]);
  if (!chosen.keepsOpen) close();
  // The row is a local by now, so one that switches the mode, and may so replace this palette,
  // does not destroy its own closure while running.
  chosen.run();
}

void Palette::close() {
  // Setting the palette below may destroy this object, so the model is reached through a local
  // reference from here on.
  AppModel& model = model_;
  if (model.palette.get()) model.palette.set(std::nullopt);
  model.focusListRequest.set(model.focusListRequest.get() + 1);
}

bool Palette::backspace() {
  if (mode_ != PaletteMode::themes || !text_.empty()) return false;
  // close() is not used here, so the message list is not asked to take the focus. After the set
  // this object may be gone, and the return reads nothing of it.
  model_.palette.set(PaletteMode::commands);
  return true;
}

}  // namespace vorel::app
