// The suggestion index: one pass over the store ranks every address by weight and age; asking
// it is a linear scan with prefix tests. The Suggester around it keeps one index and its age.
#include "core/content/people/people.h"

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/runtime/clock.h"
#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/people/people.h"
#include "core/data/store/search/lists.h"

namespace vorel::people {

namespace {

// Weights are for mail dated now and shrink with age in Builder::add. A message sent 30 days ago
// counts 1.0 / 2 = 0.5, the same as one answered today; a sent one needs 570 days to sink to the
// 0.05 of an address-book entry.
constexpr double kSentWeight = 1.0;
constexpr double kAnsweredWeight = 0.5;
constexpr double kAddressBookWeight = 0.05;
// Address-book people are dated in the future: their age is zero and their name beats mail's.
constexpr int64_t kAddressBookDate = std::numeric_limits<int64_t>::max();

// A display name without surrounding blanks and quotes.
std::string clean_name(std::string_view name) {
  name = text::trim(name);
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  // Blanks can sit inside the quotes, so trim again. A name made only of quotes ends up empty,
  // which add() treats as no name.
  return std::string(text::trim(name));
}

// Broader than letters and digits: anything with a numeric type, such as a fraction sign, also
// stays inside a word. Every other character splits a name.
bool is_alnum(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void add_word(std::vector<std::string>& words, std::string_view word) {
  if (!word.empty()) words.emplace_back(word);
}

// Derives the search fields from the final name and address. It appends to e.words, so it must run
// once per entry, after the last add().
void finish(Entry& e) {
  e.folded_address = search::sort_text(e.address);
  const std::string_view folded = e.folded_address;
  const std::size_t at = folded.find('@');
  const std::string_view local = folded.substr(0, at);
  // Without an '@', local is the whole address and domain is empty, which add_word drops.
  const std::string_view domain = at == folded.npos ? std::string_view() : folded.substr(at + 1);

  const std::string name = search::sort_text(e.name);
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c;
    const std::size_t n = text::decode(name, i, c);
    if (!is_alnum(c)) {
      add_word(e.words, std::string_view(name).substr(start, i - start));
      // i and n count bytes, so the next word starts after the whole separator, even a multi-byte
      // one.
      start = i + n;
    }
    i += n;
  }
  add_word(e.words, std::string_view(name).substr(start));

  start = 0;
  // Runs one step past the end so that the last piece is flushed like the others: "a.b" yields "a"
  // at i = 1 and "b" at i = 3.
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i < local.size() && std::string_view("._-+").find(local[i]) == std::string_view::npos)
      continue;
    add_word(e.words, local.substr(start, i - start));
    start = i + 1;
  }
  // The domain stays in one piece, so a term matches it only from its first character, not from a
  // label after a dot.
  add_word(e.words, domain);
}

// Merges sightings of one address under its lower-cased form. index_ holds positions, not
// pointers, because entries_ moves its elements as it grows.
class Builder {
 public:
  Builder(int64_t now, std::unordered_set<std::string> own,
          std::unordered_map<std::string, int64_t> forgotten)
      : now_(now), own_(std::move(own)), forgotten_(std::move(forgotten)) {}

  // The key must be lower-cased in full, as the keys of forgotten_ are.
  bool forgotten(const std::string& key) const { return forgotten_.contains(key); }

  void add(std::string_view name, std::string_view address, std::optional<model::AccountId> account,
           int64_t date, double weight) {
    const std::string_view trimmed = text::trim(address);
    const std::string key = text::to_lower(trimmed);
    if (key.find('@') == std::string::npos || key.ends_with(".invalid") || own_.contains(key))
      return;
    // Only mail dated after the forget counts, so writing to the person again brings the address
    // back, scored from the newer mail alone.
    if (auto f = forgotten_.find(key); f != forgotten_.end() && date <= f->second) return;

    // In floating point, so that no date, however odd, can overflow the difference.
    const double age_days =
        std::max(static_cast<double>(now_) - static_cast<double>(date), 0.0) / 86400.0;
    // Halves at 30 days and falls to a quarter at 90. A date in the future was clamped to age zero
    // and gets the full weight.
    const double value = weight / (1.0 + age_days / 30.0);

    // entries_.size() is read before the push_back, so it is the position the new entry will take.
    // The first spelling seen is the one kept for display.
    auto [slot, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back(Entry{.address = std::string(trimmed)});
    Entry& e = entries_[slot->second];
    e.score += value;
    if (account) e.by_account[*account] += value;

    std::string clean = clean_name(name);
    // The newest name wins, and on equal dates the one added later. A name that merely repeats the
    // address is no name and must not displace a real one.
    if (!clean.empty() && !text::ascii_iequals(clean, trimmed) && date >= e.name_at) {
      e.name = std::move(clean);
      e.name_at = date;
    }
  }

  // Consumes the builder. The stable sort leaves equal scores in the order the addresses were
  // first added.
  People finish_all() && {
    for (Entry& e : entries_) finish(e);
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.score > b.score; });
    return People{std::move(entries_)};
  }

 private:
  int64_t now_;
  std::unordered_set<std::string> own_;
  std::unordered_map<std::string, int64_t> forgotten_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Entry> entries_;
};

}  // namespace

Result<People> People::build(store::Connection& conn, int64_t now,
                             std::span<const Contact> address_book) {
  VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
  std::unordered_set<std::string> own;
  for (const auto& a : accounts) own.insert(text::to_lower(a.address));

  // SQL's lower() folds ASCII only; the index keys are lower-cased in full, so fold again here
  // or a forgotten address with a capital beyond ASCII would never match.
  std::unordered_map<std::string, int64_t> forgotten;
  VOREL_ASSIGN(auto rows, store::people::forgotten(conn));
  for (auto& [address, at] : rows) forgotten[text::to_lower(address)] = at;

  Builder builder(now, std::move(own), std::move(forgotten));

  VOREL_ASSIGN(auto sent, store::people::sent(conn));
  for (const auto& [account, date, to, cc] : sent)
    for (const auto& c : compose::parse_addresses(to + ", " + cc))
      builder.add(c.name, c.address, account, date, kSentWeight);

  VOREL_ASSIGN(auto answered, store::people::answered(conn));
  for (const auto& [account, date, name, address] : answered)
    builder.add(name, address, account, date, kAnsweredWeight);

  // A forgotten address-book person never comes back, however long ago the forget was.
  for (const auto& c : address_book) {
    // add() would not stop these by itself: their far-future date passes its comparison with the
    // date of the forget.
    if (builder.forgotten(text::to_lower(text::trim(c.address)))) continue;
    builder.add(c.name, c.address, std::nullopt, kAddressBookDate, kAddressBookWeight);
  }
  return std::move(builder).finish_all();
}

std::vector<Person> People::suggest(std::string_view typed, std::optional<model::AccountId> account,
                                    std::span<const std::string> excluded,
                                    std::size_t limit) const {
  // Folded by the same function as the entries' fields; otherwise the prefix tests would miss. The
  // terms are views into query, which must outlive them.
  const std::string query = search::sort_text(text::trim(typed));
  const std::vector<std::string_view> terms = text::split_space(query);
  if (terms.empty()) return {};
  std::vector<std::string_view> skip;
  skip.reserve(excluded.size());
  for (const auto& x : excluded) skip.push_back(text::trim(x));

  auto matches = [&](const Entry& e) {
    // Lets a typed address match across separators: "j.doe" is no prefix of the words "j" or
    // "doe", but it is one of the folded address.
    if (std::string_view(e.folded_address).starts_with(query)) return true;
    // Every term must begin some word, in any order; two terms may match the same word.
    return std::all_of(terms.begin(), terms.end(), [&](std::string_view term) {
      return std::any_of(e.words.begin(), e.words.end(),
                         [&](const std::string& w) { return w.starts_with(term); });
    });
  };

  std::vector<std::pair<double, const Entry*>> kept;
  for (const Entry& e : entries) {
    if (std::any_of(skip.begin(), skip.end(),
                    [&](std::string_view x) { return text::ascii_iequals(e.address, x); }))
      continue;
    if (!matches(e)) continue;
    double score = e.score;
    if (account) {
      // The account's share is counted a second time: a total of 1.5 with 1.0 from this account
      // ranks as 2.5.
      if (auto it = e.by_account.find(*account); it != e.by_account.end()) score += it->second;
    }
    kept.emplace_back(score, &e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // strong_order is a total order over doubles, so the comparator stays valid for the sort
    // whatever the scores. Ties keep the index's own order.
    return std::strong_order(a.first, b.first) > 0;
  });
  std::vector<Person> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i)
    out.push_back({kept[i].second->name, kept[i].second->address});
  return out;
}

Result<void> forget(store::Connection& conn, std::string_view address, int64_t now) {
  return store::people::forget(conn, text::trim(address), now);
}

Suggester::Suggester(store::Store store, std::shared_ptr<const AddressBook> address_book,
                     std::shared_ptr<const runtime::Clock> clock)
    : store_(std::move(store)), address_book_(std::move(address_book)), clock_(std::move(clock)) {}

// The background job uses this object's members, so it must have ended before they are destroyed.
Suggester::~Suggester() { wait_idle(); }

int64_t Suggester::unix_now() const { return std::max<int64_t>(clock_->unix_now(), 0); }

Result<std::shared_ptr<const People>> Suggester::build_now() const {
  const std::vector<Contact> book =
      address_book_ ? address_book_->contacts() : std::vector<Contact>();
  const int64_t now = unix_now();
  VOREL_ASSIGN(People built, store_.read([&](store::Connection& conn) {
    return People::build(conn, now, book);
  }));
  return std::make_shared<const People>(std::move(built));
}

// With no index the caller builds one and waits for it. With an old one it is answered from that
// index at once, while a single background rebuild is started.
Result<std::vector<Person>> Suggester::suggest(std::string_view typed,
                                               std::optional<model::AccountId> account,
                                               std::span<const std::string> excluded) {
  std::shared_ptr<const People> index;
  uint64_t epoch = 0;
  bool start_rebuild = false;
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps this index alive even if a rebuild or a forget replaces it before
    // the answer is made.
    index = index_;
    epoch = epoch_;
    const auto now = clock_->steady_now();
    if (index && !rebuilding_ && now - built_at_ >= kRebuildAfter) {
      // Restarting the age here means a failed rebuild is retried only after another
      // kRebuildAfter, not on every call.
      built_at_ = now;
      rebuilding_ = true;
      start_rebuild = true;
      // The previous thread's handle must be taken out and joined: assigning over a joinable
      // std::thread ends the program.
      finished = std::move(worker_);
    }
  }
  if (!index) {
    // Built without the lock, so several first callers may each build; the first to finish stores
    // its index and the others just answer from theirs.
    VOREL_ASSIGN(index, build_now());
    std::lock_guard lock(mutex_);
    // A forget during the build may have made it outdated; answer from it but do not keep it.
    if (epoch == epoch_ && !index_) {
      index_ = index;
      built_at_ = clock_->steady_now();
    }
  }
  if (start_rebuild) {
    if (finished.joinable()) finished.join();
    rebuild_in_background(epoch);
  }
  return index->suggest(typed, account, excluded, kLimit);
}

void Suggester::rebuild_in_background(uint64_t epoch) {
  std::vector<Contact> book = address_book_ ? address_book_->contacts() : std::vector<Contact>();
  const int64_t now = unix_now();
  auto job = [this, epoch, now, book = std::move(book)] {
    auto built =
        store_.read([&](store::Connection& conn) { return People::build(conn, now, book); });
    if (!built) spdlog::warn("address suggestions: rebuild failed: {}", built.error().text());
    std::lock_guard lock(mutex_);
    // A failed rebuild keeps the old index; one overtaken by a forget is dropped. The new index
    // is as old as its finish, unless it was marked stale meanwhile: then the next call starts
    // another, which reads what changed.
    if (built && epoch == epoch_) {
      index_ = std::make_shared<const People>(std::move(*built));
      built_at_ =
          stale_while_rebuilding_ ? clock_->steady_now() - kRebuildAfter : clock_->steady_now();
    }
    // Cleared even when the build failed: mark_stale has already set built_at_ back, so the next
    // call still sees an old index.
    stale_while_rebuilding_ = false;
    rebuilding_ = false;
    idle_.notify_all();
  };
  // The job needs this mutex to clear rebuilding_, so it cannot report idle before worker_ holds
  // its handle.
  std::lock_guard lock(mutex_);
  try {
    worker_ = std::thread(std::move(job));
  } catch (const std::system_error& e) {
    spdlog::warn("address suggestions: cannot start a rebuild: {}", e.what());
    rebuilding_ = false;
    idle_.notify_all();
  }
}

Result<void> Suggester::forget(std::string_view address) {
  const int64_t now = unix_now();
  // The write comes before the epoch changes. The other way round, a build could read the store
  // without the forget and still pass the epoch check. If the write fails, the index stays as it
  // was.
  VOREL_TRY(
      store_.write([&](store::Connection& conn) { return people::forget(conn, address, now); }));
  std::lock_guard lock(mutex_);
  index_.reset();
  ++epoch_;
  return {};
}

// Keeps the index in use, unlike forget: the next suggest() still answers from it but starts a
// rebuild. A running rebuild may have read the store already and would reset built_at_, hence the
// flag.
void Suggester::mark_stale() {
  std::lock_guard lock(mutex_);
  built_at_ = clock_->steady_now() - kRebuildAfter;
  if (rebuilding_) stale_while_rebuilding_ = true;
}

void Suggester::wait_idle() {
  std::thread done;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !rebuilding_; });
    // Taken under the lock, so only one of several waiting callers gets the handle to join.
    done = std::move(worker_);
  }
  if (done.joinable()) done.join();
}

}  // namespace vorel::people
