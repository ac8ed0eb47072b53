#include "app/views/settings/settings_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/state/mail_list/list_model.h"
#include "app/views/accounts/add_account_sheet.h"
#include "app/views/kit/nav_rows.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;
using Kind = app::SettingsPage::Kind;

constexpr int kSidebarWidth = 236;

// A widget that fills itself with one theme colour, with an optional rule along one edge.
class Panel : public QWidget {
 public:
  Panel(const app::ThemeStore& theme, app::Token fill, std::optional<Qt::Edge> rule,
        QWidget* parent)
      : QWidget(parent), theme_(theme), fill_(fill), rule_(rule) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), tokenColor(theme_, fill_));
    if (!rule_) return;
    const QColor line = tokenColor(theme_, &ThemeTokens::line2);
    if (*rule_ == Qt::RightEdge) painter.fillRect(QRectF(width() - 1, 0, 1, height()), line);
    if (*rule_ == Qt::BottomEdge) painter.fillRect(QRectF(0, height() - 1, width(), 1), line);
  }

 private:
  const app::ThemeStore& theme_;
  app::Token fill_;
  std::optional<Qt::Edge> rule_;
};

// The "Add Account" row: its icon centred in a 16-pt cell, 10 pt before the words, all in
// text3, inset 10 on the left; 28 high.
class AddAccountRow : public QPushButton {
 public:
  static constexpr double kInset = 10;
  static constexpr double kIconCell = 16;
  static constexpr double kGap = 10;

  AddAccountRow(const app::ThemeStore& theme, QWidget* parent)
      : QPushButton(parent), theme_(theme) {
    setFlat(true);
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setFont(uiFont(13));
    setAttribute(Qt::WA_Hover);
  }
  void set(const QString& icon, const QString& words) {
    icon_ = icon;
    setText(words);
    update();
  }
  // Where the words start, in the row's own coordinates.
  static double textLeft() { return kInset + kIconCell + kGap; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hasFocus() || underMouse()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokenColor(theme_, &ThemeTokens::hover));
      painter.drawRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 6, 6);
    }
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3, isEnabled() ? 1.0 : 0.6));
    painter.setFont(font());
    painter.drawText(QRectF(kInset, 0, kIconCell, height()), Qt::AlignCenter, icon_);
    painter.drawText(QRectF(textLeft(), 0, width() - textLeft(), height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }

 private:
  const app::ThemeStore& theme_;
  QString icon_;
};

// The search field's rounded box: a magnifying glass, the field, and the Ctrl+F cap while the
// field is empty and unfocused.
class SearchBox : public QWidget {
 public:
  SearchBox(const app::ThemeStore& theme, QLineEdit* field, QWidget* parent)
      : QWidget(parent), theme_(theme), field_(field) {
    setFixedHeight(30);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10 + 12 + 8, 0, 10, 0);
    row->setSpacing(8);
    row->addWidget(field_, 1);
    row->addSpacing(static_cast<int>(keyCapSize(app::keyCap(capText("⌘F"), false)).width()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, tokenColor(theme_, &ThemeTokens::fill));
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.setFont(uiFont(12));
    painter.drawText(QRectF(10, 0, 12, height()), Qt::AlignCenter, symbolGlyph("magnifyingglass"));
    // The placeholder, drawn here in the theme's faint colour: the field's own follows the
    // desktop's palette, which a dark theme on a light desktop leaves unreadable.
    if (field_->text().isEmpty()) {
      painter.setFont(field_->font());
      painter.drawText(QRectF(field_->geometry()).adjusted(2, 0, 0, 0),
                       Qt::AlignLeft | Qt::AlignVCenter, "Search");
    }
    if (field_->hasFocus() || !field_->text().isEmpty()) return;
    const auto look = app::keyCap(capText("⌘F"), false);
    const QSizeF cap = keyCapSize(look);
    paintKeyCap(painter, QPointF(width() - 10 - cap.width(), (height() - cap.height()) / 2), look,
                theme_);
  }

 private:
  const app::ThemeStore& theme_;
  QLineEdit* field_;
};

// The header line: "Settings / " and the page's title.
class Header : public Panel {
 public:
  Header(const app::ThemeStore& theme, QLabel* title, QWidget* parent)
      : Panel(theme, &ThemeTokens::bg, Qt::BottomEdge, parent) {
    setFixedHeight(52);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(28, 0, 28, 0);
    row->setSpacing(8);
    for (const char* part : {"Settings", "/"}) {
      auto* label = new QLabel(part, this);
      label->setProperty("kit", "faint");
      label->setFont(uiFont(14));
      row->addWidget(label);
    }
    title->setParent(this);
    title->setFont(uiFont(14));
    row->addWidget(title);
    row->addStretch(1);
  }
};

}  // namespace

SettingsWindow::SettingsWindow(app::AppModel* model, app::ThemeStore& theme, UpdateChecker* updater,
                               QWidget* parent, platform::Defaults* frames)
    : QWidget(parent, Qt::Window),
      model_(model),
      theme_(theme),
      updater_(updater),
      frames_(model ? model->environment().defaults : frames) {
  setWindowTitle("Settings");
  setObjectName("settingsWindow");
  setMinimumSize(kMinWidth, kMinHeight);
  resize(kDefaultWidth, kDefaultHeight);
  setFont(uiFont(13));
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(makeSidebar());
  columns->addWidget(makePage(), 1);

  auto* find = new QShortcut(QKeySequence("Ctrl+F"), this);
  connect(find, &QShortcut::activated, this,
          [this] { search_->setFocus(Qt::ShortcutFocusReason); });
  // Ctrl+W closes it as the title bar's close button does, as in other desktop windows.
  auto* closing = new QShortcut(QKeySequence::Close, this);
  connect(closing, &QShortcut::activated, this, &QWidget::close);

  if (model_) {
    addAccount_ = new AddAccountFlow(*model_, theme_, this, false);
    // The sidebar's status line says how a sign-in goes; a toast would say it again.
    addAccount_->signIn().toasts = false;
    addAccount_->signIn().signedIn = [this](const client::AccountInfo& account) {
      setPage({Kind::account, account.id});
    };
    auto rebuild = [this] {
      rebuildRows();
      // A page whose account came or went says so; one still there keeps its edits.
      if (page_.kind == Kind::account && accountShown_ != accountListed()) showPage();
    };
    connections_.push_back(model_->list().accounts.observe(rebuild));
    connections_.push_back(addAccount_->signIn().signingIn.observe([this] { rebuildRows(); }));
    connections_.push_back(addAccount_->signIn().status.observe([this] {
      // Two lines at most under the rows, the rest cut with an ellipsis; the whole line is the
      // tooltip and what a screen reader reads.
      const auto& status = addAccount_->signIn().status.get();
      const QString whole = status ? QString::fromStdString(*status) : QString();
      const QMargins margins = status_->contentsMargins();
      const QString shown = twoLines(QString(whole).replace('\n', ' '), status_->font(),
                                     kSidebarWidth - 1 - margins.left() - margins.right());
      status_->setText(shown);
      status_->setToolTip(shown == whole ? QString() : whole);
      status_->setAccessibleName(whole);
      status_->setVisible(status.has_value());
    }));
    connections_.push_back(model_->settingsRequest.observe([this] { takeRequest(); }));
  }
  // The frame comes back also for the window opened before the model exists.
  if (frames_) {
    if (const auto saved = frames_->text(kFrameName)) {
      restoring_ = true;
      restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
      restoring_ = false;
    }
  }
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  restyle();
  rebuildRows();
  takeRequest();
  if (!current_) showPage();
}

SettingsWindow::~SettingsWindow() = default;

QWidget* SettingsWindow::makeSidebar() {
  auto* side = new Panel(theme_, &ThemeTokens::side, Qt::RightEdge, this);
  side->setFixedWidth(kSidebarWidth);
  auto* column = new QVBoxLayout(side);
  column->setContentsMargins(0, 0, 1, 0);
  column->setSpacing(0);
  column->addSpacing(40);

  search_ = new QLineEdit(side);
  search_->setObjectName("settingsSearch");
  search_->setAccessibleName("Search");
  // The window opens with the keys on the page; Ctrl+F or a click reaches the search.
  search_->setFocusPolicy(Qt::ClickFocus);
  search_->setFrame(false);
  search_->setFont(uiFont(13));
  search_->setProperty("kit", "search");
  search_->installEventFilter(this);
  searchBox_ = new SearchBox(theme_, search_, side);
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(12, 0, 12, 6);
  searchRow->addWidget(searchBox_);
  column->addLayout(searchRow);
  connect(search_, &QLineEdit::textChanged, this, [this] {
    rebuildRows();
    searchBox_->update();
  });
  connect(search_, &QLineEdit::returnPressed, this, [this] {
    const auto found = app::filterSettings(groups(), search_->text().toStdString());
    if (found.empty()) return;
    setPage(found.front().page);
    // Once the new page has its size: the rows are placed only when it is laid out on screen.
    QMetaObject::invokeMethod(
        this, [this, words = search_->text().trimmed()] { reveal(words); }, Qt::QueuedConnection);
  });

  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(10, 0, 10, 12);
  rowsLayout_->setSpacing(1);
  auto* scroll = sidebarScroll(side, rows_);
  // Rows that do not fit (a low window, many accounts, a sign-in's status line under them) show
  // a scroller: without one, About below the window's bottom could not be seen to be there.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setObjectName("settingsSidebarScroll");
  column->addWidget(scroll, 1);

  status_ = new QLabel(side);
  status_->setTextFormat(Qt::PlainText);
  status_->setObjectName("settingsStatus");
  status_->setProperty("kit", "faint");
  status_->setFont(uiFont(11));
  status_->setWordWrap(true);
  status_->setContentsMargins(14, 14, 14, 14);
  status_->hide();
  column->addWidget(status_);
  return side;
}

QWidget* SettingsWindow::makePage() {
  pageArea_ = new Panel(theme_, &ThemeTokens::bg, std::nullopt, this);
  auto* column = new QVBoxLayout(pageArea_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new QLabel;
  header_->setObjectName("settingsTitle");
  column->addWidget(new Header(theme_, header_, pageArea_));
  pageLayout_ = new QVBoxLayout;
  pageLayout_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(pageLayout_, 1);
  return pageArea_;
}

std::vector<app::SettingsGroup> SettingsWindow::groups() const {
  return app::settingsGroups(model_ ? model_->list().accounts.get()
                                    : std::vector<app::AccountSection>{});
}

void SettingsWindow::setPageBuilder(app::SettingsPage::Kind kind, SettingsPageBuilder builder) {
  builders_[kind] = std::move(builder);
  rebuildRows();
  if (page_.kind == kind) showPage();
}

void SettingsWindow::rebuildRows() {
  if (!rowsLayout_) return;
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto all = groups();
  const auto row = [this](const app::SettingsItem& item) {
    const app::SettingsPage page = item.page;
    auto* nav = new NavRow(
        theme_, symbolGlyph(QString::fromStdString(item.icon)), QString::fromStdString(item.title),
        0, page == page_, 0, [this, page] { setPage(page); }, {}, rows_);
    rowsLayout_->addWidget(nav);
  };
  if (search_->text().isEmpty()) {
    for (const auto& group : all) {
      if (group.heading) {
        rowsLayout_->addWidget(new GroupLabel(theme_, QString::fromStdString(*group.heading),
                                              std::nullopt, 0, {}, rows_));
      } else {
        rowsLayout_->addSpacing(10);
      }
      for (const auto& item : group.items) row(item);
      if (group.heading != "Accounts") continue;
      auto* add = new AddAccountRow(theme_, rows_);
      const bool signing = addAccount_ && addAccount_->signIn().signingIn.get();
      add->set(symbolGlyph(signing ? "hourglass" : "plus"),
               signing ? "Signing in…" : "Add Account");
      add->setObjectName("settingsAddAccount");
      add->setEnabled(!signing);
      connect(add, &QPushButton::clicked, this, [this, add] {
        if (addAccount_) addAccount_->showMenu(add);
      });
      rowsLayout_->addWidget(add);
    }
  } else {
    rowsLayout_->addSpacing(8);
    const auto found = app::filterSettings(all, search_->text().toStdString());
    for (const auto& item : found) row(item);
    if (found.empty()) {
      // The words typed may be one long word: cut in the middle to the sidebar's width, they
      // wrap with the sentence instead of running past its edge.
      const QFont font = uiFont(12);
      const int room = kSidebarWidth - 1 - 20 - 20;
      const QFontMetrics metrics(font);
      const QString typed = metrics.elidedText(search_->text(), Qt::ElideMiddle,
                                               room - metrics.horizontalAdvance("“”") - 2);
      auto* none = new QLabel(QString("No settings match “%1”").arg(typed), rows_);
      none->setTextFormat(Qt::PlainText);
      none->setObjectName("settingsNoMatch");
      none->setProperty("kit", "faint");
      none->setFont(font);
      none->setWordWrap(true);
      none->setContentsMargins(10, 10, 10, 10);
      none->setToolTip(typed == search_->text() ? QString() : search_->text());
      rowsLayout_->addWidget(none);
    }
  }
  rowsLayout_->addStretch(1);
}

std::vector<std::string> SettingsWindow::rowTitles() const {
  std::vector<std::string> out;
  for (int i = 0; i < rowsLayout_->count(); ++i) {
    QWidget* w = rowsLayout_->itemAt(i)->widget();
    if (auto* nav = dynamic_cast<NavRow*>(w)) out.push_back(nav->title().toStdString());
    if (dynamic_cast<GroupLabel*>(w)) out.push_back("[" + w->objectName().toStdString() + "]");
  }
  return out;
}

void SettingsWindow::setPage(const app::SettingsPage& page) {
  if (page == page_ && current_) return;
  page_ = page;
  rebuildRows();
  showPage();
}

bool SettingsWindow::accountListed() const {
  if (!model_ || page_.kind != Kind::account) return false;
  for (const auto& section : model_->list().accounts.get()) {
    if (section.account.id == page_.accountId) return true;
  }
  return false;
}

QString SettingsWindow::title() const {
  return QString::fromStdString(app::settingsTitle(groups(), page_));
}

void SettingsWindow::showPage() {
  if (current_) {
    current_->hide();
    current_->deleteLater();
  }
  header_->setText(title());
  QWidget* page = nullptr;
  if (!model_) {
    auto* waiting = new QWidget(pageArea_);
    auto* center = new QVBoxLayout(waiting);
    center->addWidget(new Spinner(theme_, waiting), 0, Qt::AlignCenter);
    page = waiting;
  } else if (auto builder = builders_.find(page_.kind); builder != builders_.end()) {
    page = builder->second(*model_, pageArea_);
  } else {
    PageContext context{*model_, theme_, updater_, [this] { setPage({}); }};
    page = makeSettingsPage(page_, context, pageArea_);
  }
  accountShown_ = accountListed();
  current_ = page;
  pageLayout_->addWidget(page);
  page->show();
}

void SettingsWindow::takeRequest() {
  if (!model_) return;
  const auto request = model_->settingsRequest.get();
  if (!request) return;
  model_->settingsRequest.set(std::nullopt);
  setPage(*request);
  if (isVisible()) present();
}

void SettingsWindow::present() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void SettingsWindow::restyle() {
  QPalette colours = palette();
  colours.setColor(QPalette::PlaceholderText, tokenColor(theme_, &ThemeTokens::text3));
  colours.setColor(QPalette::Text, tokenColor(theme_, &ThemeTokens::text));
  setPalette(colours);
  setStyleSheet(settingsStyleSheet(theme_) + QString(" QWidget#settingsWindow { background: %1; }")
                                                 .arg(css(tokenColor(theme_, &ThemeTokens::bg))));
  update();
}

void SettingsWindow::reveal(const QString& words) {
  if (!current_ || words.isEmpty()) return;
  auto* scroll = current_->findChild<QScrollArea*>();
  if (!scroll || !scroll->widget()) return;
  // The page's rows are laid out before anything can be scrolled to.
  for (QWidget* w : {current_.data(), scroll->widget()})
    if (w->layout()) w->layout()->activate();
  // The first label that says the words, in reading order: a page found by a word lower down
  // opens scrolled to it rather than at its top.
  QLabel* best = nullptr;
  int bestY = 0;
  for (QLabel* label : scroll->widget()->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(scroll->widget()) ||
        !label->text().contains(words, Qt::CaseInsensitive))
      continue;
    const int y = label->mapTo(scroll->widget(), QPoint(0, 0)).y();
    if (!best || y < bestY) {
      best = label;
      bestY = y;
    }
  }
  // The heading goes to the top, so that what it heads shows below it rather than off screen.
  if (best) scroll->verticalScrollBar()->setValue(bestY - 24);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // Escape that no field took closes the window, as a dialog's would.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    search_->clear();
    search_->clearFocus();
    searchBox_->update();
    return true;
  }
  if (watched == search_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    searchBox_->update();
  return QWidget::eventFilter(watched, event);
}

void SettingsWindow::saveFrame() {
  if (restoring_ || !isVisible() || !frames_) return;
  frames_->set(kFrameName, saveGeometry().toBase64().toStdString());
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  saveFrame();
  QWidget::closeEvent(event);
}

void SettingsWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  saveFrame();
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  saveFrame();
}

}  // namespace vorel::views
