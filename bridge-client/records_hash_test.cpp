// Hashes of the generated records and enums: equal values hash alike, however their texts are
// held, and they serve as keys of unordered containers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge-client/records.h"

namespace vorel::client {
namespace {

// Checks that std::hash follows operator== for the generated records. One filled record is copied,
// rebuilt and then changed one way at a time; equal values must hash alike, and each listed change
// must alter both equality and hash. A smaller set of checks covers lists, doubles and
// case-carrying types, and the last test puts records in an unordered_set, where hash and equality
// have to agree for a duplicate to be refused.
template <class T>
std::size_t hashOf(const T& v) {
  return std::hash<T>{}(v);
}

OccurrenceRecord occurrence() {
  OccurrenceRecord r;
  r.eventId = 7;
  r.calendarId = 2;
  r.uid = Text(std::string(40, 'u'));  // longer than a short text kept inside the Text
  r.color = Text("#336699");
  r.title = "Standup";
  r.time = OccurrenceTime{OccurrenceTime::Timed{100, 200}};
  r.status = EventStatus{};
  r.myResponse = EventResponse{};
  return r;
}

TEST(ClientRecordHash, EqualValuesHashAlikeAndChangedOnesDiffer) {
  const OccurrenceRecord base = occurrence();
  OccurrenceRecord copy = base;
  OccurrenceRecord rebuilt = occurrence();  // same texts in buffers of their own
  EXPECT_EQ(copy, base);
  EXPECT_EQ(hashOf(copy), hashOf(base));
  EXPECT_EQ(hashOf(rebuilt), hashOf(base));

  struct Case {
    const char* what;
    std::function<void(OccurrenceRecord&)> change;
  };
  // A reset colour and an emptied one are separate cases, because nullopt and a present but empty
  // Text are different values. The swap turns ids 7 and 2 into 2 and 7, which a hash that merely
  // summed its fields would miss.
  const Case cases[] = {
      {"a number", [](OccurrenceRecord& r) { r.eventId = 8; }},
      {"a text", [](OccurrenceRecord& r) { r.title = "Standup!"; }},
      {"an optional text gone", [](OccurrenceRecord& r) { r.color.reset(); }},
      {"an optional text emptied", [](OccurrenceRecord& r) { r.color = Text(""); }},
      {"an enum's case",
       [](OccurrenceRecord& r) {
         r.time = OccurrenceTime{OccurrenceTime::AllDay{"", ""}};
       }},
      {"a case's field",
       [](OccurrenceRecord& r) {
         r.time = OccurrenceTime{OccurrenceTime::Timed{100, 201}};
       }},
      {"two fields swapped", [](OccurrenceRecord& r) { std::swap(r.eventId, r.calendarId); }},
  };
  for (const auto& c : cases) {
    OccurrenceRecord changed = base;
    c.change(changed);
    EXPECT_NE(changed, base) << c.what;
    // Unequal values may collide in general, so this asks more than a container needs; it catches
    // a field left out of the hash.
    EXPECT_NE(hashOf(changed), hashOf(base)) << c.what;
  }

  // Lists, doubles and data-carrying enums and errors.
  WorkingHoursInfo hours{{true, false, true}, 540, 1020, "Europe/Paris"};
  WorkingHoursInfo longer = hours;
  // {true, false, true} packed into bits is the same number with another false on top, so the
  // length has to count too.
  longer.days.push_back(false);
  EXPECT_EQ(hashOf(WorkingHoursInfo(hours)), hashOf(hours));
  EXPECT_NE(hashOf(longer), hashOf(hours));
  // 0.0 and -0.0 compare equal but differ in their bits, so hashing the raw bytes would break the
  // rule.
  EXPECT_EQ(hashOf(ModelState{ModelState::Downloading{5, 0.0}}),
            hashOf(ModelState{ModelState::Downloading{5, -0.0}}));
  EXPECT_NE(hashOf(ModelState{ModelState::Downloading{5, 1.5}}),
            hashOf(ModelState{ModelState::Downloading{5, 2.5}}));
  EXPECT_NE(hashOf(ModelState{ModelState::Paused{5}}), hashOf(ModelState{ModelState::Ready{}}));
  EXPECT_EQ(hashOf(CoreError{CoreError::Query{"bad"}}), hashOf(CoreError{CoreError::Query{"bad"}}));
  // Both carry the text "bad"; only the case tells them apart.
  EXPECT_NE(hashOf(CoreError{CoreError::Query{"bad"}}),
            hashOf(CoreError{CoreError::Failed{"bad"}}));
}

TEST(ClientRecordHash, RecordsKeyAnUnorderedSet) {
  std::unordered_set<OccurrenceRecord> seen;
  EXPECT_TRUE(seen.insert(occurrence()).second);
  EXPECT_FALSE(seen.insert(occurrence()).second);
  OccurrenceRecord other = occurrence();
  other.title = "Review";
  EXPECT_TRUE(seen.insert(other).second);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains(other));

  std::unordered_set<ThreadRow> rows{ThreadRow{}, ThreadRow{}};
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace vorel::client
