// Temporary copies of the calendar model's meeting values, until the model lands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorel::calendar::model {

enum class MeetingProvider {
  Zoom,
  Teams,
  Meet,
  Webex,
  GoTo,
  Whereby,
  Jitsi,
  Chime,
  Slack,
  FaceTime,
  RingCentral,
  Zoho,
  Other
};

struct Meeting {
  MeetingProvider provider = MeetingProvider::Other;
  std::string join_url;
  std::optional<std::string> meeting_id;
  std::optional<std::string> passcode;
  std::vector<std::string> phones;
  std::vector<std::string> other_links;
  bool operator==(const Meeting&) const = default;
};

}  // namespace vorel::calendar::model
