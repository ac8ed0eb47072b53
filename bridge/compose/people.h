// The bridge's address-suggestion index: the core's people::Suggester over the store, with the
// address book the front end hands over. Core keeps one, made on the first request.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/content/people/people.h"

namespace vorel::bridge {

// The people the front end last gave set_address_book; the index reads them at each build.
class HandedAddressBook : public people::AddressBook {
 public:
  explicit HandedAddressBook(std::vector<people::Contact> contacts)
      : contacts_(std::move(contacts)) {}
  std::vector<people::Contact> contacts() const override;
  void replace(std::vector<people::Contact> contacts);

 private:
  mutable std::mutex mutex_;
  std::vector<people::Contact> contacts_;
};

struct People {
  People(store::Store store, std::vector<people::Contact> book,
         std::shared_ptr<const runtime::Clock> clock);

  std::shared_ptr<HandedAddressBook> book;
  people::Suggester suggester;
};

}  // namespace vorel::bridge
