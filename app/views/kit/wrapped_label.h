// A label whose text wraps at word boundaries and, where one word is wider than the label, inside
// that word: a long name (an agent's, a file's, an address) reads whole instead of running past
// the edge or being cut. Its height follows its width.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace vorel::views {

class WrappedLabel : public QLabel {
 public:
  explicit WrappedLabel(QWidget* parent = nullptr);
  // At most `most` lines, the last cut with an ellipsis; 0 for as many as the text needs.
  void setMostLines(int most);
  // The lines it draws at its width.
  QStringList lines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int most_ = 0;
};

}  // namespace vorel::views
