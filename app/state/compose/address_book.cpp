// The address book's hand-over to the core: the switch is read on the main thread, the books in
// the background, and the answer comes back to the main thread, newest load only.
#include "app/state/compose/address_book.h"

#include <utility>

#include "app/state/kit/log_failure.h"

namespace vorel::app {
namespace {

// Handing over never fails the caller: the core's side cannot fail, and a broken bridge shows
// elsewhere.
void handOver(client::CoreApi& core, std::vector<client::PersonInfo> people) {
  try {
    core.setAddressBook(std::move(people));
  } catch (const std::exception& caught) {
    logFailure("setAddressBook", caught);
  }
}

}  // namespace

AddressBook::AddressBook(platform::MainThread& main, const platform::Defaults& defaults,
                         Reader read)
    : main_(main), defaults_(defaults), read_(std::move(read)) {}

AddressBook::~AddressBook() { *alive_ = false; }

void AddressBook::load(client::CoreApi& core) {
  const uint64_t generation = ++generation_;
  if (!defaults_.flag(kSwitch) || !read_) {
    last_ = {};
    handOver(core, {});
    return;
  }
  auto files = defaults_.textList(kFiles).value_or(std::vector<std::string>{});
  // The read may outlive this object; it reaches back only through the main thread.
  main_.background([this, main = &main_, &core, alive = alive_, generation,
                    files = std::move(files), read = read_]() mutable {
    auto found = read(files);
    main->post([this, &core, alive, generation, found = std::move(found)]() mutable {
      if (!*alive || generation != generation_) return;
      std::vector<client::PersonInfo> people;
      people.reserve(found.people.size());
      for (auto& person : found.people)
        people.push_back(client::PersonInfo{std::move(person.name), std::move(person.address)});
      found.people.clear();
      last_ = std::move(found);
      handOver(core, std::move(people));
    });
  });
}

}  // namespace vorel::app
