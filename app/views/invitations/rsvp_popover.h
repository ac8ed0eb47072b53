// The small panels an invitation card opens under its links: a note for the organizer with the
// three answers, the scope of the next answer (the whole series or one occurrence), a new time
// to propose with Maybe or Decline, and the calendars Add to calendar offers. Each edits the app
// model's answer state and closes by clearing AppModel.rsvpPanel.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/state/invitations/invitations.h"
#include "app/state/invitations/propose.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QDateTimeEdit;
class QPainter;
class QLineEdit;

namespace vorel::views {

class HotSpot;

class RsvpPopover : public QWidget {
 public:
  // Built for the open panel's kind and the active invitation; `message` is the card's.
  RsvpPopover(app::AppModel& model, const app::ThemeStore& theme, app::RsvpPanel::Kind kind,
              client::InvitationInfo invitation, QWidget* parent);

  app::RsvpPanel::Kind kind() const { return kind_; }
  QLineEdit* noteField() const { return note_; }
  QDateTimeEdit* startField() const { return start_; }
  QDateTimeEdit* endField() const { return end_; }
  const app::ProposeTimes& times() const { return times_; }
  // The note panel's answer that Return sends, from the invitation's response.
  client::InvitationAnswer defaultAnswer() const;
  // Sends the proposal with the answer, when the end lies after the start.
  void send(client::InvitationAnswer answer);
  // The answer buttons' labels with their key hints, as last painted.
  const std::vector<QString>& buttonLabels() const { return labels_; }
  // The width the panel takes and where it points: under the anchor in the parent.
  int panelWidth() const;
  // The calendar menu's texts as last drawn, each shortened to its row: name, then account.
  const std::vector<QString>& rowTexts() const { return rowTexts_; }
  // Where the answer buttons were last painted.
  std::vector<QRectF> buttonRects() const;
  // Called after the panel changed its size (the note panel grows for its quiet warning), so
  // that whoever placed it can place it again.
  void setOnResized(std::function<void()> resized) { resized_ = std::move(resized); }
  // The drawn buttons and rows as buttons of their own, by object name (for the propose panel
  // "propose-maybe", "propose-decline" and "propose-find-time").
  HotSpot* control(const QString& identifier) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void recolour();
  void syncTimes();
  // The note panel's quiet warning: its text, and its height wrapped to the panel's width.
  QString quietWarning() const;
  double quietWarningHeight() const;
  void fitNote();
  void answer(client::InvitationAnswer answer);
  void chooseScope(bool occurrenceOnly);
  void chooseCalendar(int64_t calendar);
  void openFindTime();
  // One drawn control, as the last paint laid it out.
  struct Drawn {
    QRectF rect;
    QString name;
    QString identifier;
    QString tip;
    bool enabled = true;
    std::function<void()> action;
    std::function<void()> hovered;
  };
  // Lays the hot spots over the controls just drawn.
  void placeSpots();
  // Draws the answer buttons from `right` leftwards, the default one filled, each with its key.
  void paintButtons(QPainter& p, double right, const std::vector<client::InvitationAnswer>& answers,
                    client::InvitationAnswer primary, double top, bool enabled,
                    const std::map<client::InvitationAnswer, QString>& hints);

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  app::RsvpPanel::Kind kind_;
  client::InvitationInfo invitation_;
  QLineEdit* note_ = nullptr;
  QDateTimeEdit* start_ = nullptr;
  QDateTimeEdit* end_ = nullptr;
  app::ProposeTimes times_;
  bool syncing_ = false;
  // Where the painted buttons and rows are.
  std::vector<std::pair<QRectF, client::InvitationAnswer>> buttons_;
  std::vector<std::pair<QRectF, int64_t>> rows_;
  std::vector<QString> labels_;
  std::vector<QString> rowTexts_;
  QRectF findTime_;
  std::vector<Drawn> drawn_;
  std::vector<HotSpot*> spots_;
  std::function<void()> resized_;
  std::vector<platform::Signal::Connection> watch_;
};

}  // namespace vorel::views
