// Address suggestions for recipient fields. The index is the core's: built on the caller's
// thread the first time, rebuilt on a plain thread of its own once it is old or stale while the
// old one keeps answering, and dropped at once when an address is forgotten, so that no rebuild
// started before can bring the address back.
#include "bridge/compose/people.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "core/content/compose/addresses.h"

namespace vorel::bridge {

std::vector<people::Contact> HandedAddressBook::contacts() const {
  std::lock_guard lock(mutex_);
  return contacts_;
}

void HandedAddressBook::replace(std::vector<people::Contact> contacts) {
  std::lock_guard lock(mutex_);
  contacts_ = std::move(contacts);
}

People::People(store::Store store, std::vector<people::Contact> contacts,
               std::shared_ptr<const runtime::Clock> clock)
    : book(std::make_shared<HandedAddressBook>(std::move(contacts))),
      suggester(std::move(store), book, std::move(clock)) {}

std::shared_ptr<People> Core::people() {
  std::lock_guard lock(people_mutex_);
  if (!people_) {
    std::vector<people::Contact> book;
    {
      std::lock_guard book_lock(address_book_mutex_);
      for (const auto& [name, address] : address_book_) book.push_back({name, address});
    }
    std::shared_ptr<const runtime::Clock> clock =
        context_ && context_->clock ? context_->clock : runtime::system_clock();
    people_ = std::make_shared<People>(vorel_->store(), std::move(book), std::move(clock));
  }
  return people_;
}

void Core::people_stale() {
  std::shared_ptr<People> index;
  {
    std::lock_guard lock(people_mutex_);
    index = people_;
  }
  // No index yet: the first request builds a fresh one anyway.
  if (index) index->suggester.mark_stale();
}

void Core::wait_for_people() {
  std::shared_ptr<People> index;
  {
    std::lock_guard lock(people_mutex_);
    index = people_;
  }
  if (index) index->suggester.wait_idle();
}

std::expected<std::vector<PersonInfo>, CoreError> Core::suggest_addresses(
    std::string typed, std::optional<int64_t> account_id, std::string recipients) {
  std::vector<std::string> excluded;
  for (auto& a : compose::parse_addresses(recipients)) excluded.push_back(std::move(a.address));
  std::optional<model::AccountId> account;
  if (account_id) account = model::AccountId{*account_id};
  auto found = people()->suggester.suggest(typed, account, excluded);
  if (!found) return std::unexpected(to_core_error(found.error()));
  std::vector<PersonInfo> out;
  out.reserve(found->size());
  for (auto& p : *found) out.push_back(PersonInfo{std::move(p.name), std::move(p.address)});
  return out;
}

void Core::set_address_book(std::vector<PersonInfo> people) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<people::Contact> contacts;
  pairs.reserve(people.size());
  contacts.reserve(people.size());
  for (auto& p : people) {
    contacts.push_back({p.name, p.address});
    pairs.emplace_back(std::move(p.name), std::move(p.address));
  }
  {
    std::lock_guard lock(address_book_mutex_);
    address_book_ = std::move(pairs);
  }
  std::shared_ptr<People> index;
  {
    std::lock_guard lock(people_mutex_);
    index = people_;
  }
  if (!index) return;  // the first build reads the new list
  index->book->replace(std::move(contacts));
  index->suggester.mark_stale();
}

std::expected<void, CoreError> Core::forget_address(std::string address) {
  auto done = people()->suggester.forget(address);
  if (!done) return std::unexpected(to_core_error(done.error()));
  return {};
}

}  // namespace vorel::bridge
