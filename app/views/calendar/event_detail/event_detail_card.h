// The floating card of an opened event: its title with the close button, when it is, its state,
// the labelled rows (meeting, passcode, phones, place, organizer, people, own answer, calendar and
// reminders), the description, and Join and Copy Link for an online meeting. It is built afresh
// when the calendar model's detail or the theme changes; the clock only moves its join button.
// The people list keeps whether it is open while the card stays up.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/invitations/event_answer.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QVBoxLayout;

namespace vorel::views {

class EventAnswerRow;
class JoinButton;
class ReaderPage;

class EventDetailCard : public QWidget {
 public:
  // Without an app model the card shows no answer row.
  EventDetailCard(app::AppModel* model, app::CalendarModel& cal, const app::ThemeStore& theme,
                  QWidget* parent);
  ~EventDetailCard() override;

  static constexpr int kWidth = 340;
  static constexpr int kShadow = 28;  // room the shadow takes around the card

  // Builds the card for the model's detail; hidden while there is none.
  void refresh();
  // The card's texts in order, label and value joined by ": " for the labelled rows.
  std::vector<std::string> texts() const;
  JoinButton* joinButton() const { return join_; }
  // The answer row, shown for an invitation the user can answer.
  EventAnswerRow* answerRow() const { return answerRow_; }
  app::EventAnswer* answer() const { return answer_.get(); }
  bool showsPeople() const { return showsPeople_; }
  void setShowsPeople(bool shows);
  void close();
  // The card proper within this widget, which leaves room for its shadow.
  QRect cardRect() const;
  // The description's page and web view, once a description was shown; none where no web
  // engine runs. One page serves the card for its whole life.
  ReaderPage* description() const { return description_.get(); }
  QWidget* descriptionView() const { return descriptionView_; }
  // How many documents the page was given: a new description or another appearance.
  int descriptionLoads() const { return descriptionLoads_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build(const client::EventDetail& detail, const app::CalEvent& event);
  void buildTitle(const client::EventDetail& detail);
  void buildRows(const client::EventDetail& detail, const app::CalEvent& event);
  QWidget* buildDescription(const client::EventDetail& detail);
  void buildMeetingButtons(const client::MeetingInfo& meeting, const client::EventDetail& detail);
  void fitBody(QWidget* descriptionSpot);
  // Lays the description's page over its place among the rows.
  void placeDescription();
  void clear();
  // The card's height again, for rows that changed in place.
  void refit();
  // Whether the meeting can be joined now; the join button following the clock.
  bool liveNow(const client::EventDetail& detail) const;
  void followNow();
  void keepAnswer(std::optional<app::CalEvent> event);
  // The description's web view, made on first use; null where no web engine runs.
  QWidget* descriptionPage();
  void showDescription(const std::string& html);

  app::AppModel* model_;
  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  QWidget* body_;
  QVBoxLayout* column_;
  JoinButton* join_ = nullptr;
  EventAnswerRow* answerRow_ = nullptr;
  // The row's options and sending state, kept while the card shows the same occurrence.
  std::unique_ptr<app::EventAnswer> answer_;
  std::vector<platform::Signal::Connection> answerWatch_;
  bool showsPeople_ = false;
  std::optional<std::string> shownFor_;
  std::unique_ptr<ReaderPage> description_;
  QWidget* descriptionView_ = nullptr;
  QPointer<QWidget> descriptionSpot_;  // the place among the rows the page lies over
  bool descriptionTried_ = false;
  std::string descriptionShown_;
  app::ThemeMode descriptionMode_ = app::ThemeMode::light;
  app::ThemePair descriptionPair_;
  int descriptionLoads_ = 0;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
