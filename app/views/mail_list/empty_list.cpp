/*
 * Covers an empty conversation list with a message saying why nothing is shown. The wording is
 * worked out from the model's state by a free function that draws nothing; the widget keeps the
 * result and paints it as one centred block. Changes in the observed model values recompute the
 * wording and decide whether the widget shows, while a theme change only repaints. A spinner joins
 * the block while the folder is still to be downloaded, and its timer runs only while the widget
 * is visible.
 */
#include "app/views/mail_list/empty_list.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/ai/ai_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/palette/palette.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

constexpr double kStackSpacing = 8;
// Narrows the detail only in the downloading state; otherwise it may use the full inner width.
constexpr double kDetailWidth = 260;
constexpr double kSpinnerSide = 16;

// The list's name as its header gives it, without the search.
std::string sourceTitle(const app::ListSource& source) {
  // A role's name gets a capital at the start and after each space, so "sent mail" becomes "Sent
  // Mail". Only a to z are changed, which leaves the bytes of UTF-8 letters alone.
  if (const auto* role = source.as<app::ListSource::Role>()) {
    std::string title = role->role;
    bool start = true;
    for (char& c : title) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = c == ' ';
    }
    return title;
  }
  if (const auto* box = source.as<app::ListSource::Mailbox>()) return box->name;
  if (source.as<app::ListSource::AllMail>()) return "All mail";
  if (source.as<app::ListSource::Starred>()) return "Starred";
  return "Inbox";
}

}  // namespace

// The order of the cases is their priority: a folder not yet downloaded, then a failed AI search,
// then no search, a refused query, and last a search without matches. The first two return early,
// so the offer to search with AI is not added to them.
EmptyListTexts emptyListTexts(const app::AppModel& model, bool looksLikeRequest) {
  EmptyListTexts out;
  const std::string& search = model.list().search().get();
  // This very request was tried: the list says how it went instead of offering it again.
  const auto& failed = model.ai().aiSearchFailure.get();
  // Set only while the search text, trimmed, is still the request that failed; editing the search
  // drops the message.
  std::optional<std::string> failure;
  if (failed && !search.empty() && app::trimmed(search) == failed->request)
    failure = "Searching with AI didn't work: " + failed->message;
  if (!model.list().unsyncedSource().empty()) {
    out.downloading = true;
    out.title = "Downloading " + sourceTitle(model.list().source().get()) + "…";
    out.detail = model.list().syncing.get().empty()
                     ? "Vorel hasn't downloaded this folder yet. It starts on the next sync."
                     : "Vorel is downloading this folder next. Mail shows up here as it arrives.";
    // A folder still to come does not hide why the search failed.
    if (failure) out.detail += "\n" + *failure;
    return out;
  }
  if (failure) {
    out.title = "Nothing matches “" + search + "”";
    out.detail = *failure;
    return out;
  }
  if (search.empty()) {
    out.title = "No conversations";
  } else if (const auto& refused = model.list().listRefused.get()) {
    // A refused query is a failure and says so, in the core's own sentence about the term it
    // does not know, without its prefix.
    constexpr std::string_view kPrefix = "invalid query: ";
    // The prefix is removed only where it is present; any other wording is shown whole.
    out.title = refused->starts_with(kPrefix) ? refused->substr(kPrefix.size()) : *refused;
    // A first word with a colon looks like a search term and keeps its case: "from:x is unknown"
    // stays so, while "unknown term" becomes "Unknown term".
    const auto firstWord = out.title.substr(0, out.title.find(' '));
    if (!out.title.empty() && out.title[0] >= 'a' && out.title[0] <= 'z' &&
        firstWord.find(':') == std::string::npos) {
      out.title[0] = static_cast<char>(out.title[0] - 'a' + 'A');
    }
  } else {
    out.title = "Nothing matches “" + search + "”";
  }
  if (looksLikeRequest)
    out.detail = "Press " + capText("⌘J") + " in the search field to search with AI.";
  return out;
}

EmptyList::EmptyList(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  // Clicks and scrolling belong to the list underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Each turn of the spinner repaints the whole widget; the angle is read back in paintEvent().
  spin_ = new Turning(this, [this] { update(); });
  // Values the wording or the visibility depends on are observed below. One that emptyListTexts()
  // newly reads needs its own line here, or the message goes stale.
  auto again = [this] { refresh(); };
  connections_.push_back(model_.list().listCount.observe(again));
  connections_.push_back(model_.list().search().observe(again));
  connections_.push_back(model_.list().listRefused.observe(again));
  connections_.push_back(model_.list().source().observe(again));
  connections_.push_back(model_.list().syncing.observe(again));
  connections_.push_back(model_.ai().aiSearchFailure.observe(again));
  connections_.push_back(model_.list().accounts.observe(again));
  connections_.push_back(theme_.onRedraw([this] { update(); }));
  refresh();
}

void EmptyList::refresh() {
  // The AI search's offer comes with the AI work, which says when the text reads as a request.
  texts_ = emptyListTexts(model_, model_.ai().searchLooksLikeRequest());
  setVisible(model_.list().listCount.get() == 0);
  // isVisible() is false while a parent is hidden, even after setVisible(true); showEvent() then
  // starts the spinner when the parent appears.
  spin_->setRunning(isVisible() && texts_.downloading);
  update();
}

void EmptyList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  spin_->setRunning(texts_.downloading);
}

void EmptyList::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  spin_->setRunning(false);
}

void EmptyList::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFont titleFont = uiFont(13);
  const QFont detailFont = uiFont(12);
  const QFontMetricsF titleMetrics(titleFont);
  const QString title = QString::fromStdString(texts_.title);
  const QString detail = QString::fromStdString(texts_.detail);
  // Leaves 20 on each side, and never goes negative in a very narrow window.
  const double inner = std::max(0.0, width() - 40.0);
  // The huge height leaves wrapping bound by width alone, so the box returned has the text's real
  // height.
  const QRectF titleBox = titleMetrics.boundingRect(QRectF(0, 0, inner, 1e6),
                                                    Qt::AlignHCenter | Qt::TextWordWrap, title);
  const double detailWidth = texts_.downloading ? std::min(kDetailWidth, inner) : inner;
  const QRectF detailBox = detail.isEmpty()
                               ? QRectF()
                               : QFontMetricsF(detailFont)
                                     .boundingRect(QRectF(0, 0, detailWidth, 1e6),
                                                   Qt::AlignHCenter | Qt::TextWordWrap, detail);
  // The block is measured whole before anything is drawn. A title of 16 with spinner and a detail
  // of 30 makes 16 + 24 + 8 + 30 = 78, which starts at y 161 in a height of 400.
  double height = titleBox.height();
  if (texts_.downloading) height += kSpinnerSide + kStackSpacing;
  if (!detail.isEmpty()) height += kStackSpacing + detailBox.height();
  double y = std::round((this->height() - height) / 2);
  const double mid = width() / 2.0;

  if (texts_.downloading) {
    // A small spinner: twelve spokes, the newest darkest.
    p.save();
    p.translate(mid, y + kSpinnerSide / 2);
    for (int i = 0; i < 12; ++i) {
      // Each 30 degrees of the angle moves the newest spoke on by one. At 90, spoke 3 has age 0
      // and full opacity, spoke 2 has age 1 and 12/13, and spoke 4 has age 11 and 2/13. Adding 12
      // keeps the remainder from going negative.
      const int age = (spin_->angle() / 30 - i + 12) % 12;
      p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::text2, 1.0 - age / 13.0), 1.6,
                    Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -kSpinnerSide / 2 + 1), QPointF(0, -kSpinnerSide / 4));
      // Turns add up, putting spoke i at i times 30 degrees; the restore() after the loop undoes
      // them and the shift before the text is drawn.
      p.rotate(30);
    }
    p.restore();
    y += kSpinnerSide + kStackSpacing;
  }
  p.setFont(titleFont);
  p.setPen(
      tokenColor(theme_, texts_.downloading ? &app::ThemeTokens::text2 : &app::ThemeTokens::text3));
  p.drawText(QRectF(mid - inner / 2, y, inner, titleBox.height()),
             Qt::AlignHCenter | Qt::TextWordWrap, title);
  y += titleBox.height();
  if (detail.isEmpty()) return;
  y += kStackSpacing;
  p.setFont(detailFont);
  p.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
  // Uses the width the detail was measured at; another width would wrap it differently and no
  // longer fit the box's height.
  p.drawText(QRectF(mid - detailWidth / 2, y, detailWidth, detailBox.height()),
             Qt::AlignHCenter | Qt::TextWordWrap, detail);
}

}  // namespace vorel::views
