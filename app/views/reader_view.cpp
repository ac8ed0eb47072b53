// A plain stand-in: the conversation's subject only, until the web page joins.
#include "app/views/reader_view.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/views/view_kit.h"

namespace vorel::views {

// Lays out one wrapped subject label at the top of a padded column. The colour comes from the
// theme and is set again on each redraw, while show only swaps the text, so either can change
// without the other.
ReaderView::ReaderView(app::AppModel&, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme), subject_(new QLabel(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(56, 30, 56, 16);
  subject_->setObjectName("readerSubject");
  subject_->setFont(uiFont(21, QFont::DemiBold));
  subject_->setWordWrap(true);
  column->addWidget(subject_);
  // The stretch takes the spare height, so the subject stays at the top.
  column->addStretch(1);
  auto restyle = [this] {
    subject_->setStyleSheet("color: " + tokenColor(theme_, &app::ThemeTokens::text).name());
  };
  redraw_ = theme_.onRedraw(restyle);
  restyle();
}

void ReaderView::show(const client::ThreadView& thread) {
  subject_->setText(
      QString::fromStdString(thread.subject.empty() ? "(no subject)" : thread.subject));
}

}  // namespace vorel::views
