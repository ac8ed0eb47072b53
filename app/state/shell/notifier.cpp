#include "app/state/shell/notifier.h"

#include <charconv>
#include <utility>
#include <vector>

#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

constexpr std::string_view kThreadPrefix = "thread-";

// A conversation's banner offers no buttons: only the click ("default"), which opens it.
const std::vector<platform::NotificationAction>& mailActions() {
  static const std::vector<platform::NotificationAction> actions = {{"default", "Open"}};
  return actions;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The code points of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (b < 0x80) {
      length = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, c = b & 0x07, least = 0x10000;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and numbers past Unicode are not text.
    if (valid && (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

bool isSpace(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x85 ||
         c == 0xA0;
}

// Marks that reorder text around them, with which a subject could make a sender's name read
// backwards or another name's letters appear in front.
bool isDirection(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Notifier::Notifier(platform::Notifications& center) : center_(center) {
  center_.onResponse = [this](const platform::NotificationResponse& response) {
    respond(response);
  };
}

Notifier::~Notifier() { center_.onResponse = nullptr; }

std::string Notifier::bannerID(int64_t threadID) {
  return std::string(kThreadPrefix) + std::to_string(threadID);
}

std::optional<int64_t> Notifier::threadOf(std::string_view bannerID) {
  if (!bannerID.starts_with(kThreadPrefix)) return std::nullopt;
  const auto number = bannerID.substr(kThreadPrefix.size());
  int64_t id = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return id;
}

std::string Notifier::bannerText(std::string_view text, size_t limit) {
  std::vector<char32_t> kept;
  bool space = false;
  for (const char32_t c : decode(text)) {
    if (isDirection(c)) continue;
    if (isSpace(c)) {
      space = !kept.empty();
      continue;
    }
    if (space) kept.push_back(U' ');
    space = false;
    kept.push_back(c);
  }
  std::string out;
  if (kept.size() > limit && limit > 0) {
    kept.resize(limit - 1);
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    kept.push_back(U'…');
  }
  for (const char32_t c : kept) appendUtf8(out, c);
  return out;
}

void Notifier::post(int64_t threadID, const std::string& from, const std::string& subject) {
  auto body = bannerText(subject, kMaxBody);
  if (body.empty()) body = "(no subject)";
  center_.post(platform::Notification{bannerID(threadID), bannerText(from, kMaxTitle),
                                      std::move(body), mailActions(), "email.arrived"});
}

void Notifier::respond(const platform::NotificationResponse& response) {
  const auto thread = threadOf(response.id);
  // Reminder banners and any other answer wait for the reminder work.
  if (!thread) return;
  // The action is not looked at: whatever a server reports for a mail banner opens it.
  if (onOpen) onOpen(*thread);
  // Done with: a server that keeps banners after an answer would otherwise show a stale one.
  center_.close(response.id);
}

void Notifier::attach(AppModel& model, std::function<void()> bringForward) {
  onOpen = [&model, bringForward = std::move(bringForward)](int64_t threadID) {
    if (bringForward) bringForward();
    // In the list it belongs to, so the list's next reload keeps it open.
    model.setMode(AppMode::mail);
    model.setSource(ListSource::unifiedInbox());
    model.open(threadID);
  };
}

}  // namespace vorel::app
