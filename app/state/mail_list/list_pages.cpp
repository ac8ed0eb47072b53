#include "app/state/mail_list/list_pages.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"

namespace vorel::app {

namespace {

// Whether a list's query narrows it by read state, so that reading a conversation takes it out.
bool filtersReadState(std::string_view query) {
  size_t at = 0;
  while (at < query.size()) {
    while (at < query.size() && std::isspace(static_cast<unsigned char>(query[at]))) ++at;
    const size_t begin = at;
    while (at < query.size() && !std::isspace(static_cast<unsigned char>(query[at]))) ++at;
    std::string word = asciiLower(query.substr(begin, at - begin));
    if (word.starts_with('-')) word.erase(0, 1);
    if (word == "is:unread" || word == "is:read") return true;
  }
  return false;
}

}  // namespace

ListPages::ListPages(AppModel& model) : model_(model) {
  revision_ = model_.list().listRevision.observe([this] { reload(); });
  reload();
}

void ListPages::reload() {
  auto carriedRows = carried();
  pages_.clear();
  kept_.clear();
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
  coreCount_ = counted;
  count_ = counted;

  const std::string query = model_.list().query();
  const bool newList = query != shownQuery_;
  shownQuery_ = query;
  if (!newList && !refused && filtersReadState(query)) keep(std::move(carriedRows));
  model_.list().listRefused.set(std::move(refused));
  model_.list().listCount.set(count_);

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
    if (const auto open = model_.list().selectedThreadID.get()) found = rowsOf({*open});
    std::erase_if(found, [this](uint32_t r) { return r >= count_; });
    if (found.empty() && selected) found.insert(0);
    if (!found.empty()) selectForList(std::move(found));
    reloaded.emit();
    return;
  }
  auto found = rowsOf(model_.list().selectedThreads.get());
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
      select(std::move(fallback));
    }
  }
  reloaded.emit();
}

std::vector<ListPages::Carried> ListPages::carried() {
  std::vector<Carried> out;
  const auto& ids = model_.list().readWhileShown();
  if (ids.empty()) return out;
  for (size_t i = 0; i < kept_.size(); ++i) {
    const auto& [drawn, row] = kept_[i];
    if (!ids.contains(row.threadId)) continue;
    const uint32_t coreAt = drawn - static_cast<uint32_t>(i);
    Carried c{row, drawn, coreAt, std::nullopt};
    if (const auto* after = loaded(coreAt)) c.anchor = after->threadId;
    out.push_back(std::move(c));
  }
  // Only rows that were drawn can be drawn again; the one being read always was.
  for (const auto& [page, rows] : pages_) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!ids.contains(rows[i].threadId)) continue;
      const uint32_t core = page * kPageSize + static_cast<uint32_t>(i);
      Carried c{rows[i], drawnIndex(core), core, std::nullopt};
      if (const auto* after = loaded(core + 1)) c.anchor = after->threadId;
      c.row.unreadCount = 0;
      out.push_back(std::move(c));
    }
  }
  return out;
}

void ListPages::keep(std::vector<Carried> rows) {
  struct Placed {
    uint32_t before;  // the core's row it goes before
    uint32_t drawnAt;
    client::ThreadRow row;
  };
  std::vector<Placed> placed;
  for (auto& c : rows) {
    // Still in the core's list: drawn from there, as it is now.
    if (!model_.list().rows({c.row.threadId}).empty()) continue;
    uint32_t before = std::min(c.coreAt, coreCount_);
    if (c.anchor) {
      if (const auto at = model_.list().rows({*c.anchor}); !at.empty()) before = *at.begin();
    }
    if (const auto flagged = model_.list().flaggedWhileShown(c.row.threadId))
      c.row.flagged = *flagged;
    placed.push_back({before, c.drawnAt, std::move(c.row)});
  }
  std::ranges::sort(placed, {}, [](const Placed& p) { return std::pair(p.before, p.drawnAt); });
  for (size_t i = 0; i < placed.size(); ++i) {
    kept_.emplace_back(placed[i].before + static_cast<uint32_t>(i), std::move(placed[i].row));
  }
  count_ = coreCount_ + static_cast<uint32_t>(kept_.size());
}

const client::ThreadRow* ListPages::loaded(uint32_t index) const {
  const auto page = pages_.find(index / kPageSize);
  if (page == pages_.end()) return nullptr;
  const uint32_t at = index % kPageSize;
  return at < page->second.size() ? &page->second[at] : nullptr;
}

std::optional<uint32_t> ListPages::coreIndex(uint32_t drawn) const {
  uint32_t before = 0;
  for (const auto& [at, row] : kept_) {
    if (at == drawn) return std::nullopt;
    if (at > drawn) break;
    ++before;
  }
  return drawn - before;
}

uint32_t ListPages::drawnIndex(uint32_t core) const {
  uint32_t drawn = core;
  for (const auto& [at, row] : kept_) {
    if (at > drawn) break;
    ++drawn;
  }
  return drawn;
}

std::set<uint32_t> ListPages::rowsOf(const std::vector<int64_t>& threadIds) {
  std::set<uint32_t> out;
  std::vector<int64_t> rest;
  for (const int64_t id : threadIds) {
    const auto k = std::ranges::find(kept_, id, [](const auto& e) { return e.second.threadId; });
    if (k != kept_.end()) {
      out.insert(k->first);
    } else {
      rest.push_back(id);
    }
  }
  for (const uint32_t core : model_.list().rows(rest)) out.insert(drawnIndex(core));
  return out;
}

std::vector<int64_t> ListPages::threadIDs(const std::set<uint32_t>& rows) {
  if (kept_.empty()) return model_.list().threadIDs(rows);
  std::set<uint32_t> core;
  for (const uint32_t r : rows) {
    if (const auto c = coreIndex(r)) core.insert(*c);
  }
  const auto coreIds = model_.list().threadIDs(core);
  std::vector<int64_t> out;
  size_t next = 0;
  for (const uint32_t r : rows) {
    if (coreIndex(r)) {
      // A run the core could not read leaves its rows out; the rest keep row order.
      if (coreIds.size() == core.size()) out.push_back(coreIds[next++]);
    } else if (const auto* kept = row(r)) {
      out.push_back(kept->threadId);
    }
  }
  if (coreIds.size() != core.size()) out.insert(out.end(), coreIds.begin(), coreIds.end());
  return out;
}

const std::vector<client::ThreadRow>& ListPages::load(uint32_t page) {
  if (const auto cached = pages_.find(page); cached != pages_.end()) return cached->second;
  // A page that fails is kept empty until the next reload rather than asked for on every redraw.
  return pages_[page] = model_.list().page(page * kPageSize, kPageSize);
}

void ListPages::show(uint32_t first, uint32_t last) {
  if (coreCount_ == 0) return;
  if (first > last) std::swap(first, last);
  // Kept rows shift the core's rows down by at most their number.
  const auto shift = static_cast<uint32_t>(kept_.size());
  first = first > shift ? first - shift : 0;
  const uint32_t lastPage = (coreCount_ - 1) / kPageSize;
  const uint32_t from = std::min(first / kPageSize, lastPage);
  const uint32_t to = std::min(last / kPageSize, lastPage);
  for (uint32_t p = from; p <= to; ++p) load(p);
}

const client::ThreadRow* ListPages::row(uint32_t index) {
  if (index >= count_) return nullptr;
  const auto core = coreIndex(index);
  if (!core) {
    const auto k = std::ranges::find(kept_, index, [](const auto& e) { return e.first; });
    return k != kept_.end() ? &k->second : nullptr;
  }
  if (*core >= coreCount_) return nullptr;
  const auto& rows = load(*core / kPageSize);
  const uint32_t at = *core % kPageSize;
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
    model_.list().select(threadIDs(selection_));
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
