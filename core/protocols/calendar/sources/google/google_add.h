// Copies of invitations in a Google calendar: the body of an events import, and the update of
// an added copy under entity-tag guards, which never writes over what changed in Google since
// the sync last read the copy back.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::calendar::sources::google::add {

// The JSON object of one imported event: a private copy that keeps the UID, the user's answer
// on the attendee the invitation went to, and the account itself added as an attendee when the
// list lacks it.
json event_body(const model::EventData& event, const NewCopy& copy,
                std::string_view account_address, model::Zone fallback);
// A start or end: "date" for a whole day, else "dateTime" as a wall time with "timeZone".
json when(const model::Span& span, bool start, model::Zone fallback);

// One stored item of an added copy as the sync last read it back.
struct Stored {
  std::string remote_id;
  model::EventData event;
  std::optional<std::string> etag;
};

// The tag an import sends as If-Match; none means the series' current tag.
struct Guard {
  std::optional<std::string> etag;
};
using Plan = std::vector<std::pair<const model::EventData*, Guard>>;

// What Google lists for the copy's UID, deleted events included.
class Import {
 public:
  virtual ~Import() = default;
  virtual asio::awaitable<Result<std::vector<GoogleEvent>>> listed() = 0;
};

class Importer final : public Import {
 public:
  Importer(Google& google, const model::Calendar& calendar, const NewCopy& copy)
      : google_(google), calendar_(calendar), copy_(copy) {}
  asio::awaitable<Result<std::vector<GoogleEvent>>> listed() override;

  Google& google() { return google_; }
  const model::Calendar& calendar() const { return calendar_; }
  const NewCopy& copy() const { return copy_; }

 private:
  Google& google_;
  const model::Calendar& calendar_;
  const NewCopy& copy_;
};

// Reads one page's URL; the items of every page in order. A listing still naming a next page
// after kMaxUidPages fails with "Google listed more of this meeting than Vorel can check, so
// Vorel left it alone.".
asio::awaitable<Result<std::vector<GoogleEvent>>> every_page(Google& google, std::string first);

// The imports to send, or none when Google's copy is not what the sync read back: the series,
// then each override of the copy and each of `dated` (its answered dates).
std::optional<Plan> imports(const Stored& master, std::span<const Stored> items,
                            std::span<const GoogleEvent> listed, const NewCopy& copy,
                            model::Zone calendar_zone, model::Zone here,
                            std::span<const model::EventData> dated = {});

// An exception Google keeps of the copy's series, to delete under its tag.
struct Stale {
  std::string id;
  std::string etag;
};

// The exceptions of the series Google lists live at starts the newer version has no occurrence
// at, or none when one of them is not what the sync read back.
std::optional<std::vector<Stale>> stale(const Stored& master, std::span<const Stored> items,
                                        std::span<const GoogleEvent> listed, const NewCopy& copy,
                                        model::Zone calendar_zone, model::Zone here);

enum class Outcome { Replaced, Changed };
// How an update ended, and how many dates answered alone Google did not take.
struct Updated {
  Outcome outcome = Outcome::Replaced;
  int unwritten = 0;
};

// Writes the newer version over the added copy, then deletes its stale exceptions: Replaced, or
// Changed when the copy changed in Google since it was read back (nothing more is sent after a
// 412).
asio::awaitable<Result<Updated>> update(Import& import, Google& google, const Stored& master,
                                        std::span<const Stored> items,
                                        const model::Calendar& calendar, const NewCopy& copy);

}  // namespace vorel::calendar::sources::google::add
