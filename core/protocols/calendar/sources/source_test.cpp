#include "core/protocols/calendar/sources/source.h"

#include <gtest/gtest.h>

#include "core/data/calendar/tz/tz.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources {
namespace {

TEST(CalendarSourceDispatch, VanishedRemovesWhatTheListingLacksInKnownOrder) {
  const Known known{{"a", "1"}, {"b", std::nullopt}, {"c", "3"}, {"d", "4"}};
  struct Case {
    Known known;
    std::set<std::string> seen;
    std::vector<std::string> removed;
  } cases[] = {
      {{}, {"a", "b"}, {}},
      {known, {"a", "b", "c", "d"}, {}},
      {known, {"d", "b", "zz"}, {"a", "c"}},
      {known, {"A", "c%2F"}, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    std::vector<Change> want;
    for (const auto& id : c.removed) want.emplace_back(Remove{id, Removal::Vanished});
    EXPECT_EQ(vanished(c.known, c.seen), want);
  }
}

TEST(CalendarSourceDispatch, NewCopyMasterAndOverrides) {
  model::EventData master, first, second;
  master.uid = first.uid = second.uid = "u";
  first.recurrence_id = model::Moment{model::Date{2026, 12, 1}};
  second.recurrence_id = model::Moment{model::Date{2026, 12, 8}};
  const std::vector<model::EventData> all{first, master, second};
  const NewCopy copy{.uid = "u", .events = all};
  ASSERT_EQ(copy.master(), &all[1]);
  EXPECT_EQ(copy.overrides(), (std::vector<const model::EventData*>{&all[0], &all[2]}));
  const std::vector<model::EventData> only_overrides{first, second};
  EXPECT_EQ((NewCopy{.uid = "u", .events = only_overrides}).master(), nullptr);
}

// Each date answered alone is written once: on the message's own override of it, else as the
// series' occurrence there; every other date and the series keep the meeting's answer.
TEST(CalendarSourceDispatch, NewCopyAnswersEachDateOnce) {
  const model::Zone utc = *tz::zone("UTC");
  auto at = [&](int day, int hour) {
    return model::Moment{model::Local{
        *model::WallTime::from_fields(*model::Date::from_ymd(2026, 12, day), hour, 0, 0), utc}};
  };
  model::EventData master, moved;
  master.uid = moved.uid = "u";
  master.span = model::Span{model::Span::Timed{std::get<model::Local>(at(1, 9).value),
                                               std::get<model::Local>(at(1, 10).value)}};
  master.recurrence = model::Recurrence{.rules = {"FREQ=WEEKLY"}};
  moved.recurrence_id = at(8, 9);
  moved.span = master.span;
  const std::vector<model::EventData> events{master, moved};
  const std::vector<OccurrenceAnswer> dates{{at(8, 9), CopyAnswer::Decline},
                                            {at(15, 9), CopyAnswer::Tentative}};
  const NewCopy copy{
      .uid = "u", .events = events, .answer = CopyAnswer::Accept, .occurrences = dates};
  const struct {
    std::optional<model::Moment> at;
    CopyAnswer answer;
  } cases[] = {{std::nullopt, CopyAnswer::Accept},
               {at(8, 9), CopyAnswer::Decline},
               {at(15, 9), CopyAnswer::Tentative},
               {at(22, 9), CopyAnswer::Accept}};
  for (const auto& c : cases) EXPECT_EQ(copy.answer_at(c.at, utc), c.answer);
  const auto placed = copy.answered_dates(utc);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].recurrence_id, at(15, 9));
  EXPECT_FALSE(placed[0].recurrence);
  EXPECT_EQ(std::get<model::Span::Timed>(placed[0].span.value).start.wall.date,
            (model::Date{2026, 12, 15}));
  EXPECT_EQ(copy.answer_for(placed[0], utc), CopyAnswer::Tentative);
}

TEST(CalendarSourceDispatch, SourceKindFollowsTheAccount) {
  using model::CalendarSource;
  using vorel::model::AccountKind;
  struct Case {
    CalendarSource source;
    std::optional<AccountKind> account;
    std::optional<Source::Kind> kind;
  } cases[] = {
      {CalendarSource::Webcal, std::nullopt, Source::Kind::Webcal},
      {CalendarSource::Webcal, AccountKind::Gmail, Source::Kind::Webcal},
      {CalendarSource::Google, AccountKind::Gmail, Source::Kind::Google},
      {CalendarSource::Graph, AccountKind::Graph, Source::Kind::Graph},
      {CalendarSource::CalDav, AccountKind::Imap, Source::Kind::CalDav},
      {CalendarSource::CalDav, std::nullopt, std::nullopt},
      {CalendarSource::Local, AccountKind::Imap, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(source_kind(c.source, c.account), c.kind);
}

// Counts the calls that reach it and fails each with a recognisable error.
class CountingProvider : public Provider {
 public:
  explicit CountingProvider(int& calls) : calls_(calls) {}
  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar&, const Known&) override {
    ++calls_;
    co_return std::unexpected(Error::sign_in_failed("provider said no"));
  }
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override {
    ++calls_;
    co_return store::calendar::Listing::reported_none();
  }
  asio::awaitable<Result<Created>> create(const model::Calendar&, const NewCopy&) override {
    ++calls_;
    co_return std::unexpected(Error::other("provider create"));
  }
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar&, std::string_view) override {
    ++calls_;
    co_return RemoveOutcome{Gone{Gone::Kind::Changed, std::nullopt}};
  }
  asio::awaitable<Result<Answered>> answer(const model::Calendar&, const rsvp::Target& target,
                                           const rsvp::Rsvp&) override {
    ++calls_;
    co_return Answered{"answered " + target.stored.remote_id, std::nullopt};
  }

 private:
  int& calls_;
};

TEST(CalendarSourceDispatch, FeedsRefuseWritesWithoutAsking) {
  int calls = 0;
  Source feed(Source::Kind::Webcal, std::make_unique<CountingProvider>(calls));
  const model::Calendar calendar;
  const NewCopy copy{.uid = "u"};
  auto created = testing::run_sync(feed.create(calendar, copy));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "A subscribed calendar is read-only.");
  auto removed = testing::run_sync(feed.remove(calendar, "u"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "This event is in a subscribed calendar, which is read-only.");
  rsvp::Target target;
  auto taken = testing::run_sync(feed.remove(calendar, target));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), removed.error().text());
  auto answered = testing::run_sync(feed.answer(calendar, target, rsvp::Rsvp{}));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().text(),
            "This event is in a subscribed calendar, which is read-only, so it can't be answered.");
  auto followed = testing::run_sync(feed.follow(calendar, target, rsvp::Rsvp{}));
  ASSERT_FALSE(followed.has_value());
  EXPECT_EQ(followed.error().text(), answered.error().text());
  auto replaced = testing::run_sync(feed.replace(calendar, rsvp::Stored{}, {}, copy));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().text(), "A subscribed calendar is read-only.");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(testing::run_sync(feed.working_hours()), std::nullopt);
}

TEST(CalendarSourceDispatch, FreeBusyOfSourcesThatCannotLookPeopleUp) {
  using availability::Unknown;
  const std::vector<std::string> asked{"bob@example.org", "BOB@example.org", "eve@example.net"};
  for (Source::Kind kind : {Source::Kind::CalDav, Source::Kind::Webcal, Source::Kind::Google}) {
    int calls = 0;
    // The Google arm reaches the provider, whose own default knows no one either.
    Source source(kind, std::make_unique<CountingProvider>(calls));
    auto got = testing::run_sync(source.free_busy(asked, {}, {}));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ((*got)[i].address, asked[i]);
      EXPECT_EQ((*got)[i].availability,
                (availability::Availability{Unknown{Unknown::Kind::NotSupported, ""}}));
    }
    EXPECT_EQ(calls, 0);
  }
}

// Answers in its own way when following a meeting, as Microsoft 365 does.
class FollowingProvider : public CountingProvider {
 public:
  using CountingProvider::CountingProvider;
  asio::awaitable<Result<Answered>> follow(const model::Calendar&, const rsvp::Target&,
                                           const rsvp::Rsvp&) override {
    co_return Answered{"followed", std::nullopt};
  }
};

TEST(CalendarSourceDispatch, FollowingAnswersUnlessTheProviderFollowsItself) {
  struct Case {
    Source::Kind kind;
    std::string want;
  } cases[] = {
      {Source::Kind::CalDav, "answered copy"},
      {Source::Kind::Google, "answered copy"},
      {Source::Kind::Graph, "followed"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Source source(c.kind, std::make_unique<FollowingProvider>(calls));
    rsvp::Target target;
    target.stored.remote_id = "copy";
    auto got = testing::run_sync(source.follow(model::Calendar{}, target, rsvp::Rsvp{}));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->remote_id, c.want);
  }
}

TEST(CalendarSourceDispatch, ArmsPassResultsAndErrorsThroughUnchanged) {
  int calls = 0;
  Source dav(Source::Kind::CalDav, std::make_unique<CountingProvider>(calls));
  const model::Calendar calendar;
  auto synced = testing::run_sync(dav.sync(calendar, {}));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind(), Error::Kind::SignInFailed);
  EXPECT_EQ(synced.error().text(), "sign-in failed: provider said no");
  auto removed = testing::run_sync(dav.remove(calendar, "x"));
  ASSERT_TRUE(removed.has_value());
  const RemoveOutcome changed{Gone{Gone::Kind::Changed, std::nullopt}};
  EXPECT_EQ(*removed, changed);
  EXPECT_EQ(calls, 2);
}

TEST(CalendarSourceDispatch, AProviderWithoutOccurrenceRemovalTakesOnlyWholeItems) {
  int calls = 0;
  Source dav(Source::Kind::CalDav, std::make_unique<CountingProvider>(calls));
  rsvp::Target target;
  target.stored.remote_id = "x";
  auto whole = testing::run_sync(dav.remove(model::Calendar{}, target));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (RemoveOutcome{Gone{Gone::Kind::Changed, std::nullopt}}));
  EXPECT_EQ(calls, 1);
  target.occurrence = rsvp::Unstored{};
  auto one = testing::run_sync(dav.remove(model::Calendar{}, target));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "This calendar can't remove one occurrence of a meeting.");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vorel::calendar::sources
