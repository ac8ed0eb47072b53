// Hands the desktop's contacts to the core, so that recipient fields suggest them after the
// people the user writes to. Contacts are read only while the user's "SuggestContacts" switch is
// on; otherwise the core gets an empty list, which turns the source off. The people go from the
// address books straight into the core's memory; nothing is stored here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge-client/core.h"
#include "platform/contacts/contacts.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"

namespace vorel::app {

class AddressBook {
 public:
  // Reads the address books (the vCard files named, then the desktop's own); blocks, so it runs
  // away from the main thread.
  using Reader =
      std::function<platform::contacts::Found(const std::vector<std::string>& vcardFiles)>;

  // The user defaults: the switch, and the vCard files the user chose (a list of paths).
  static constexpr const char* kSwitch = "SuggestContacts";
  static constexpr const char* kFiles = "ContactFiles";

  AddressBook(platform::MainThread& main, const platform::Defaults& defaults, Reader read);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // On the main thread: with the switch on, reads in the background and then hands the people to
  // `core` on the main thread; with it off (or without a reader), hands the core an empty list at
  // once. Only the newest load reaches the core: a slower read started before the switch went
  // off is dropped, not handed over after the empty list.
  void load(client::CoreApi& core);

  // What the last read that reached the core skipped and could not read; for the settings page.
  const platform::contacts::Found& lastRead() const { return last_; }

 private:
  platform::MainThread& main_;
  const platform::Defaults& defaults_;
  Reader read_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t generation_ = 0;
  platform::contacts::Found last_;
};

}  // namespace vorel::app
