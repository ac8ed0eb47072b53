// The small value types the front end's state declares beside AppModel: which list is on screen,
// toasts and what their Undo reverses, the window's mode, and the rest of the state's vocabulary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge-client/records.h"
#include "platform/observe/observe.h"

namespace vorel::app {

enum class AppMode { mail, calendar };
// "mail" or "calendar".
const char* text(AppMode mode);

// The list on screen.
struct ListSource {
  struct Role {  // a mailbox role across all accounts, such as "inbox"
    std::string role;
    bool operator==(const Role& other) const { return platform::sameText(role, other.role); }
  };
  struct Mailbox {  // one mailbox
    int64_t id = 0;
    std::string name;
    bool operator==(const Mailbox& other) const {
      return id == other.id && platform::sameText(name, other.name);
    }
  };
  struct UnifiedInbox {
    bool operator==(const UnifiedInbox&) const = default;
  };
  struct AllMail {
    bool operator==(const AllMail&) const = default;
  };
  struct Starred {
    bool operator==(const Starred&) const = default;
  };
  using Value = std::variant<Role, Mailbox, UnifiedInbox, AllMail, Starred>;

  Value value = UnifiedInbox{};

  static ListSource role(std::string role) { return {Role{std::move(role)}}; }
  static ListSource mailbox(int64_t id, std::string name) { return {Mailbox{id, std::move(name)}}; }
  static ListSource unifiedInbox() { return {UnifiedInbox{}}; }
  static ListSource allMail() { return {AllMail{}}; }
  static ListSource starred() { return {Starred{}}; }

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // The list's query: "in:<role>", "mailbox:<id>", "in:inbox", "" or
  // "is:starred -in:trash -in:spam".
  std::string query() const;
  // The list's name in toasts and the palette: the role capitalised ("Sent"), the mailbox's own
  // name, "Inbox", "All mail" or "Starred".
  std::string name() const;
  bool operator==(const ListSource&) const = default;
};

// What a toast's Undo reverses.
struct ToastUndo {
  struct Action {  // undo tokens of Core.perform or Core.markAllRead
    std::vector<int64_t> tokens;
    // The conversations the change was made to, when the person chose them (empty otherwise):
    // an undo that brings them back into the list selects them again.
    std::vector<int64_t> threadIds;
    bool operator==(const Action&) const = default;
  };
  struct Send {  // the send token of Core.send
    int64_t token = 0;
    bool operator==(const Send&) const = default;
  };
  struct Vips {  // the VIP state that undoing sets
    std::vector<std::string> addresses;
    bool vip = false;
    bool operator==(const Vips& other) const {
      return std::equal(addresses.begin(), addresses.end(), other.addresses.begin(),
                        other.addresses.end(), platform::sameText) &&
             vip == other.vip;
    }
  };
  std::variant<Action, Send, Vips> value;
  bool operator==(const ToastUndo&) const = default;
};

// One short message at the bottom of the window.
struct Toast {
  using Undo = ToastUndo;
  std::string id;  // fresh for every toast raised (a UUID)
  std::string text;
  std::optional<Undo> undo;
  std::optional<int64_t> review;  // a draft the Review button opens
  bool operator==(const Toast& other) const {
    return platform::sameText(id, other.id) && platform::sameText(text, other.text) &&
           undo == other.undo && review == other.review;
  }
};

// A fresh random UUID in its text form.
std::string newUuid();

// A toast that only says something: no undo, no action.
Toast plainToast(std::string text);

// One account of the sidebar with its folders.
struct AccountSection {
  client::AccountInfo account;
  std::vector<client::MailboxInfo> mailboxes;
};

// A time chosen in the palette, with the words it was chosen by.
struct Reminder {
  int64_t at = 0;  // unix seconds
  std::string label;
  bool operator==(const Reminder& other) const {
    return at == other.at && platform::sameText(label, other.label);
  }
};

// The command palette's modes, in this order.
enum class PaletteMode { commands, snooze, sendLater, remind, snippets, move, label, themes };

// The settings window's pages.
struct SettingsPage {
  enum class Kind {
    account,
    general,
    appearance,
    calendar,
    sections,
    vips,
    snippets,
    ai,
    agents,
    activity,
    about
  };
  Kind kind = Kind::general;
  int64_t accountId = 0;  // for Kind::account only
  bool operator==(const SettingsPage&) const = default;
};

// The list cursor's row and the list's length, for the reader's header.
struct Cursor {
  int64_t row = 0;
  int64_t count = 0;
  bool operator==(const Cursor&) const = default;
};

// An agent waiting for the user's approval.
struct PendingAgent {
  int64_t id = 0;
  std::string name;
  bool operator==(const PendingAgent&) const = default;
};

}  // namespace vorel::app

// Sources key sets and maps (the views' per-list state): equal sources hash alike, names by
// canonical equivalence as they compare.
template <>
struct std::hash<vorel::app::ListSource> {
  size_t operator()(const vorel::app::ListSource& source) const noexcept;
};
