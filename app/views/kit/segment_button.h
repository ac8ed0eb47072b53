// One segment of a drawn switch (mail/calendar, the calendar's spans). The switch paints the
// segments itself, but each is a real button so that it has its own tooltip, takes clicks, and
// tells assistive technology its name, whether it is the selected one, and its identifier.
#pragma once

#include <QAbstractButton>
#include <QString>

#include <functional>

class QPainter;

namespace vorel::views {

class SegmentButton : public QAbstractButton {
  Q_OBJECT

 public:
  using Paint = std::function<void(QPainter&, const SegmentButton&)>;

  // `identifier` becomes the object name, which assistive tools read as the identifier.
  SegmentButton(const QString& identifier, Paint paint, QWidget* parent);

  bool selected() const { return selected_; }
  void setSelected(bool selected);
  // The accessible value: "selected" while selected unless a caller says otherwise.
  QString accessibleValue() const;
  void setExtraValue(const QString& value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Paint paint_;
  bool selected_ = false;
  QString extraValue_;
};

}  // namespace vorel::views
