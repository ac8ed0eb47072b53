#include "app/state/mail_list/list_pages.h"

#include <algorithm>
#include <utility>

#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"

namespace vorel::app {

ListPages::ListPages(AppModel& model) : model_(model) {
  revision_ = model_.list().listRevision.observe([this] { reload(); });
  reload();
}

void ListPages::reload() {
  pages_.clear();
  const bool selected =
      !model_.list().selectedThreads->empty() || model_.list().selectedThreadID->has_value();
  const auto oldCursor = cursor_;
  const std::set<uint32_t> before = selection_;

  // Counting first makes the core compute the list's order once; the pages, ids and positions
  // that follow are slices of it.
  uint32_t counted = 0;
  std::optional<std::string> refused;
  try {
    counted = model_.core().listCount(model_.list().query(), model_.list().sort());
  } catch (const client::CoreError& e) {
    // A list that cannot be counted shows as empty; a search the core rejects says why.
    if (std::holds_alternative<client::CoreError::Query>(e.value)) refused = e.message();
  } catch (const std::exception& caught) {
    logFailure("listCount", caught);
  }
  count_ = counted;
  model_.list().listRefused.set(std::move(refused));
  model_.list().listCount.set(counted);

  const std::string query = model_.list().query();
  const bool newList = query != shownQuery_;
  shownQuery_ = query;
  selection_.clear();
  cursor_.reset();
  if (count_ == 0) {
    if (selected) model_.reader().closeThread();
    reloaded.emit();
    return;
  }
  if (newList) {
    // Another list: the old row number means nothing in it. It shows the open conversation when
    // it holds it, else starts at the top.
    std::set<uint32_t> found;
    if (const auto open = model_.list().selectedThreadID.get()) found = model_.list().rows({*open});
    std::erase_if(found, [this](uint32_t r) { return r >= count_; });
    if (found.empty() && selected) found.insert(0);
    if (!found.empty()) selectForList(std::move(found));
    reloaded.emit();
    return;
  }
  auto found = model_.list().rows(model_.list().selectedThreads.get());
  std::erase_if(found, [this](uint32_t r) { return r >= count_; });
  if (!found.empty()) {
    selectForList(std::move(found));
  } else {
    // What was selected left the list: the row that took the place of the first of them, or the
    // last row when the list got shorter. With nothing selected, the first row.
    const uint32_t first = before.empty() ? 0 : *before.begin();
    std::set<uint32_t> fallback{std::min(first, count_ - 1)};
    if (model_.list().selectedThreads->empty() && fallback == before) {
      // The row stays selected, its conversation closed by the user: it is not opened again.
      place(std::move(fallback), oldCursor);
    } else {
      // The list moved the selection, not the person: the conversation that took the place is
      // shown but stays as it is until the person acts on it. Marking it read would take it out
      // of an unread list in turn and read the whole list by itself, a second a conversation.
      select(std::move(fallback), std::nullopt, /*held=*/true);
    }
  }
  reloaded.emit();
}

const std::vector<client::ThreadRow>& ListPages::load(uint32_t page) {
  if (const auto cached = pages_.find(page); cached != pages_.end()) return cached->second;
  // A page that fails is kept empty until the next reload rather than asked for on every redraw.
  return pages_[page] = model_.list().page(page * kPageSize, kPageSize);
}

void ListPages::show(uint32_t first, uint32_t last) {
  if (count_ == 0) return;
  if (first > last) std::swap(first, last);
  const uint32_t lastPage = (count_ - 1) / kPageSize;
  const uint32_t from = std::min(first / kPageSize, lastPage);
  const uint32_t to = std::min(last / kPageSize, lastPage);
  for (uint32_t p = from; p <= to; ++p) load(p);
}

const client::ThreadRow* ListPages::row(uint32_t index) {
  if (index >= count_) return nullptr;
  const auto& rows = load(index / kPageSize);
  const uint32_t at = index % kPageSize;
  return at < rows.size() ? &rows[at] : nullptr;
}

const client::ThreadRow* ListPages::place(std::set<uint32_t> rows, std::optional<uint32_t> cursor) {
  std::erase_if(rows, [this](uint32_t r) { return r >= count_; });
  selection_ = std::move(rows);
  if (selection_.empty()) {
    cursor_.reset();
    model_.list().cursorRow.set(std::nullopt);
    return nullptr;
  }
  cursor_ = cursor && selection_.contains(*cursor) ? *cursor : *selection_.rbegin();
  model_.list().cursor.assign(Cursor{*cursor_, count_});
  const client::ThreadRow* under = row(*cursor_);
  model_.list().cursorRow.set(under ? std::optional(*under) : std::nullopt);
  return under;
}

void ListPages::select(std::set<uint32_t> rows, std::optional<uint32_t> cursor) {
  select(std::move(rows), cursor, false);
}

void ListPages::selectForList(std::set<uint32_t> rows) {
  // Each typed letter brings a new first hit; marking each read would change read state by
  // typing alone (and in an unread search, bring the next hit in to be marked).
  const bool typing = model_.searchFocused.get() && !model_.list().search().get().empty();
  select(std::move(rows), std::nullopt, typing);
}

void ListPages::select(std::set<uint32_t> rows, std::optional<uint32_t> cursor, bool held) {
  const client::ThreadRow* under = place(std::move(rows), cursor);
  if (selection_.empty()) return;
  if (selection_.size() > 1) {
    model_.list().select(model_.list().threadIDs(selection_));
    return;
  }
  if (!under || model_.list().selectedThreadID.get() == under->threadId) return;
  if (held) {
    model_.reader().openHeld(under->threadId);
  } else {
    model_.reader().open(under->threadId);
  }
}

}  // namespace vorel::app
