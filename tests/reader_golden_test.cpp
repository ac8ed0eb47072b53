// The whole reader document for a small conversation, compared byte for byte with
// tests/golden/thread.html: a plain message, an HTML newsletter with its own style sheet, a reply
// with quotes and an invitation card, and a message with an inline image and two attachments.
// Set VOREL_UPDATE_GOLDEN=1 to write the file anew from the output; then read it through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/content/mime/mime.h"
#include "core/content/reader/reader.h"
#include "core/content/render/render.h"
#include "core/data/when/when.h"
#include "tests/support/files.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace calendar::card;

const fs::path kTests = fs::path(__FILE__).parent_path();

EventCard invitation_card() {
  EventCard c;
  c.label = "Invitation";
  c.title = "Offsite <planning>";
  c.when = "Thu 12 Mar, 09:00–17:00";
  c.elsewhere = "08:00–16:00 in London";
  c.location = "Café Nord & annex";
  c.join = Join{"https://meet.example/j/123?pwd=a b", std::nullopt, "video call", false};
  c.organizer = "Bo Park";
  c.guests = "Ann Lee and you";
  c.notes = {{"You have another meeting at 10:00", true}};
  c.free = Free{"Busy 10:00–11:00", true};
  c.strip = Strip{{{0, "8"}, {25, "10"}, {50, "12"}, {75, "14"}, {100, "16"}},
                  {{"Design review", 30, 12.5f, true, 0}},
                  {"Offsite", 12.5f, 87.5f, false, 0},
                  1};
  c.answering = Answering{model::MessageId{3}, "Bo Park", std::nullopt, Proposals{true, 0, 0}};
  c.answer = Answer::NotAnswered;
  return c;
}

TEST(ReaderGolden, ConversationRendersToTheGoldenDocument) {
  struct Fixture {
    const char* file;
    const char* from;
    const char* to;
    int64_t date;
    bool read;
    bool vip;
  } fixtures[] = {
      {"1-plain.eml", "Ann Lee", "me@example.org", 1772528820, true, false},
      {"2-newsletter.eml", "Weekly Digest", "me@example.org", 1772605800, true, false},
      {"3-reply.eml", "Bo Park", "Ann Lee <ann@example.com>, me@example.org", 1772646300, true,
       true},
      {"4-photos.eml", "Ann Lee", "Bo Park <bo@example.net>, me@example.org", 1772697900, false,
       false},
  };
  std::vector<std::string> raws, dates, snippets;
  for (const auto& f : fixtures) {
    raws.push_back(testing::read_file(kTests / "fixtures/thread" / f.file));
    ASSERT_FALSE(raws.back().empty()) << f.file;
    dates.push_back(when::format_date(f.date, 3600));
    snippets.push_back(mime::parse_full(raws.back(), "").second.snippet);
  }
  std::vector<Card> cards = {invitation_card()};
  std::vector<render::MessageView> views;
  for (size_t i = 0; i < std::size(fixtures); ++i) {
    const auto& f = fixtures[i];
    views.push_back({f.from,
                     f.to,
                     dates[i],
                     snippets[i],
                     raws[i],
                     i == 2 ? std::span<const Card>(cards) : std::span<const Card>(),
                     model::MessageId{static_cast<int64_t>(i + 1)},
                     {},
                     reader::expanded(i, std::size(fixtures), f.read ? model::flag::kSeen : 0),
                     f.vip});
  }
  render::Rendered rendered = render::render_thread(views, "body{font:13px system-ui}");
  EXPECT_EQ(rendered.remote_per_message, (std::vector<uint32_t>{0, 1, 0, 0}));
  EXPECT_EQ(rendered.files_message_id, model::MessageId{4});

  fs::path golden = kTests / "golden/thread.html";
  if (std::getenv("VOREL_UPDATE_GOLDEN") != nullptr) testing::write_file(golden, rendered.html);
  EXPECT_EQ(rendered.html, testing::read_file(golden));
}

}  // namespace
}  // namespace vorel
