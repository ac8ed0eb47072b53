// The message list's state (this folder): the list's model (list_model.h) and the pages of
// rows the list view draws from.
//
// ListPages: the message list's rows and selection as the list view draws them. The list itself
// stays in the core; this holds only the pages of 100 rows that have been on screen since the
// last reload, and turns selection changes into the model's cursor, opening and multi-selection.
// The view draws from it and tells it which rows are visible and what the user selected.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class ListPages {
 public:
  static constexpr uint32_t kPageSize = 100;

  // Loads the list at once and again on every new listRevision, while it lives. `model` must
  // outlive it.
  explicit ListPages(AppModel& model);
  ListPages(const ListPages&) = delete;
  ListPages& operator=(const ListPages&) = delete;

  // Rows in the list as last counted.
  uint32_t count() const { return count_; }
  // Rows first..last are on screen: loads the pages that hold them and are not loaded yet.
  void show(uint32_t first, uint32_t last);
  // The row at `index`, loading its page when needed; nothing past the end, or when its page
  // could not be read.
  const client::ThreadRow* row(uint32_t index);

  // The selected rows, and the row the cursor is on (the one last moved to).
  const std::set<uint32_t>& selection() const { return selection_; }
  std::optional<uint32_t> cursor() const { return cursor_; }
  // The user selected `rows`; `cursor` defaults to the last of them. One row opens its
  // conversation unless the reader already has it; several go to the model as a multi-selection.
  void select(std::set<uint32_t> rows, std::optional<uint32_t> cursor = std::nullopt);
  // The list itself selected `rows` (a new list's first row, or the selection found again after
  // a reload): as select(), but while a query is being typed the conversation opened is not
  // marked read until the person acts on it.
  void selectForList(std::set<uint32_t> rows);
  // Where these conversations are drawn, and the conversations drawn at these rows in row order:
  // the core's list with the rows this list keeps (below).
  std::set<uint32_t> rowsOf(const std::vector<int64_t>& threadIds);
  std::vector<int64_t> threadIDs(const std::set<uint32_t>& rows);

  // Drops the pages, counts the list again and finds the selection again. Runs on every new
  // listRevision.
  void reload();
  // After every reload: the view redraws and scrolls to cursor().
  platform::Signal reloaded;

 private:
  // A conversation read while shown that the core's list no longer holds, as it was last drawn.
  struct Carried {
    client::ThreadRow row;
    uint32_t drawnAt = 0;           // its row then
    uint32_t coreAt = 0;            // how many of the core's rows came before it
    std::optional<int64_t> anchor;  // the core's row that came after it
  };
  std::vector<Carried> carried();
  // Draws the carried rows the core's list lacks among its rows, each before its anchor.
  void keep(std::vector<Carried> rows);
  const std::vector<client::ThreadRow>& load(uint32_t page);
  // The core's row at `index` if its page is loaded; loads nothing.
  const client::ThreadRow* loaded(uint32_t index) const;
  // The core's index of a drawn row, none for a kept one; and the drawn row of a core index.
  std::optional<uint32_t> coreIndex(uint32_t drawn) const;
  uint32_t drawnIndex(uint32_t core) const;
  // Selects `rows` and puts the cursor on them without opening anything; the row under it.
  const client::ThreadRow* place(std::set<uint32_t> rows, std::optional<uint32_t> cursor);
  void select(std::set<uint32_t> rows, std::optional<uint32_t> cursor, bool held);

  AppModel& model_;
  platform::Signal::Connection revision_;
  uint32_t count_ = 0;      // drawn rows: the core's and the kept ones
  uint32_t coreCount_ = 0;  // the core's rows
  // Conversations read while shown in a list filtered by read state, which the core's list no
  // longer holds: the list keeps them, drawn as read, where they were, until the person leaves
  // it or acts on them. Taking them out would move the reader to another conversation and turn
  // the next key on it. Ordered by row.
  std::vector<std::pair<uint32_t, client::ThreadRow>> kept_;
  // The query of the list last loaded; none before the first load.
  std::optional<std::string> shownQuery_;
  std::map<uint32_t, std::vector<client::ThreadRow>> pages_;
  std::set<uint32_t> selection_;
  std::optional<uint32_t> cursor_;
};

}  // namespace vorel::app
