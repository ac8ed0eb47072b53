// The desktop's banners for the state's tests: what was posted and closed, and a way to answer a
// banner as the user would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/notify/notifications.h"

namespace vorel::app::testing {

struct FakeNotifications : platform::Notifications {
  std::vector<platform::Notification> posted;
  std::vector<std::string> closed;
  void post(const platform::Notification& n) override { posted.push_back(n); }
  void close(const std::string& id) override { closed.push_back(id); }
  void answer(std::string id, std::string action) {
    if (onResponse) onResponse({std::move(id), std::move(action)});
  }
};

}  // namespace vorel::app::testing
