// Settings › AI: the provider cards, the chosen provider's block (the local models with their
// downloads, or a remote account with its key, model and address), and the features. The page
// keeps no copy of the settings: it draws AppModel::ai and AppModel::localModels, writes each
// change to the core at once and reads back what the core kept.
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/ai/ai_model.h"
#include "app/state/ai/ai_settings.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/views/kit/disclosure.h"
#include "app/views/kit/key_cap_label.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "app/views/shell/toast_view.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

using client::AiProvider;
using client::LocalModelInfo;
using client::ModelState;

// A model row that chooses its model when clicked outside its buttons.
class ModelRow : public QWidget {
 public:
  // `choose` runs on each click of the row, and the row itself does not know whether its model is
  // already in use.
  ModelRow(std::function<void()> choose, QWidget* parent = nullptr)
      : QWidget(parent), choose_(std::move(choose)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // The row's buttons accept their own clicks, so a release reaches this method from the bare row
  // or from its labels, which let mouse events through to their parent. The test against the row's
  // rectangle lets a person back out: press on the row, drag off it and let go, and nothing is
  // chosen.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      choose_();
  }

 private:
  std::function<void()> choose_;
};

// "Get a key", then an arrow up and to the right, drawn as the 9.5-pt semibold symbol would be,
// 3 pt after the words: the link leaves for the provider's site.
class KeyPageLink : public QPushButton {
 public:
  KeyPageLink(const app::ThemeStore& theme, QWidget* parent = nullptr)
      : QPushButton("Get a key", parent), theme_(theme) {
    setFont(uiFont(12));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
  }
  static constexpr double kArrow = 8;  // the symbol's box at 9.5 pt
  static constexpr double kGap = 3;
  static constexpr double kPad = 4;
  // Adds up what paintEvent lays out from left to right. For words 50 wide it gives 4 + 50 + 3 + 8
  // + 4 = 69, and the arrow then stands from 57 to 65 with 4 to spare. A change to the drawing has
  // to be made here and in arrowBox as well.
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(
                std::ceil(kPad + metrics.horizontalAdvance(text()) + kGap + kArrow + kPad)),
            static_cast<int>(std::ceil(metrics.height())) + 4};
  }
  // The same as the hint, so a narrow layout cannot squeeze the link until the arrow is cut off.
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Where the arrow is drawn, in the link's own coordinates.
  QRectF arrowBox() const {
    const double words = QFontMetricsF(font()).horizontalAdvance(text());
    return QRectF(kPad + words + kGap, (height() - kArrow) / 2, kArrow, kArrow);
  }

 protected:
  // Draws the whole button without calling the base class, so the style adds no frame and no focus
  // ring. The underline stands in for that ring: it shows while the link has the keyboard.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = tokenColor(theme_, &app::ThemeTokens::accent);
    QFont words = font();
    words.setUnderline(hasFocus());
    p.setFont(words);
    p.setPen(ink);
    p.drawText(QRectF(kPad, 0, width() - kPad, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    // The box is drawn in by 0.8 on each side because the pen is 1.5 wide and spreads half of that
    // to either side of its line. The strokes then stay inside the 8-point box.
    const QRectF box = arrowBox().adjusted(0.8, 0.8, -0.8, -0.8);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(box.bottomLeft(), box.topRight());
    QPainterPath head;
    // The head is one open path that turns at the shaft's upper end. Its arms each cover 70
    // percent of the box: from 30 percent along the top edge to the corner, then down to 70
    // percent of the right edge.
    head.moveTo(box.left() + box.width() * 0.3, box.top());
    head.lineTo(box.topRight());
    head.lineTo(box.right(), box.top() + box.height() * 0.7);
    p.setBrush(Qt::NoBrush);
    p.drawPath(head);
  }

 private:
  const app::ThemeStore& theme_;
};

// The remote account block's state while the page shows one provider.
struct Remote {
  // The provider this state belongs to. redraw compares it with the settings, and answers that
  // come late are checked against it.
  AiProvider provider = AiProvider::openAi;
  // What has been typed into the key field and not yet stored. It lives here so that a rebuild can
  // fill the new field with it.
  std::string key;
  // True while a stored key is being replaced: the key field shows in place of the bullets, and
  // the stored key stays in force.
  bool replacing = false;
  // True from the moment the provider is asked for its models until its answer is handled. Save is
  // disabled meanwhile.
  bool checking = false;
  // Why the last request for models failed. Cleared when the next request starts.
  std::optional<std::string> problem;
  // The models of the last good answer. While it is empty the page offers a text field for the
  // model's name in place of a menu.
  std::vector<client::AiModelInfo> models;
  // The text of the address field, which may differ from the stored address until it is saved.
  std::string address;
  bool advanced = false;
};

// Every change takes the same path: a control writes to the core or to `remote_`, then redraw
// brings `remote_` and the polling in line with the settings, and rebuild replaces all the
// sections. No control is updated in place except the pending count's title, the two Save buttons
// and the model name being typed. What must outlive a rebuild therefore belongs in a member and
// not in a widget. Answers from the core arrive later through the main thread and check that the
// page still exists.
class AiSettingsPage : public QWidget {
 public:
  AiSettingsPage(const PageContext& c, QWidget* parent)
      : QWidget(parent), c_(c), alive_(std::make_shared<bool>(true)) {
    setObjectName("aiPage");
    // Has to come before the first redraw, since rebuild puts the sections into this scroll area's
    // column.
    scroll_ = SettingsScroll::fill(this);
    app::AppModel& model = c_.model;
    connections_.push_back(model.ai().settings.observe([this] { redraw(); }));
    connections_.push_back(model.ai().localModels.observe([this] { redraw(); }));
    connections_.push_back(model.list().sections.observe([this] { redraw(); }));
    // The badge, the bar and the link carry colours of their own.
    connections_.push_back(c_.theme.onRedraw([this] { redraw(); }));
    redraw();
  }
  // Tells callbacks still waiting on the main thread that the page is gone. They hold weak
  // pointers to the flag and return without touching `this`.
  ~AiSettingsPage() override { *alive_ = false; }

 protected:
  // The model files may have come or gone since the list was read (one put there by hand tells
  // no one), so each showing reads what is on disk now.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    try {
      // Setting the observed value is what redraws the page. If the core throws while reading, the
      // set is not reached and the list read before stays.
      model().ai().localModels.set(model().core().localModels());
    } catch (const std::exception&) {
    }
  }

 private:
  app::AppModel& model() { return c_.model; }
  const client::AiSettingsInfo& ai() { return model().ai().settings.get(); }
  bool waitsForModel() { return app::sortWaitsForModel(ai(), model().ai().localModels.get()); }

  void redraw() {
    // The model name being typed is saved as it is typed; the field already shows it, and building
    // it again would put its caret at the end at every key.
    if (typingModel_) return;
    // Empty when AI is off, which counts neither as local nor as remote below.
    const auto provider = ai().provider;
    // A new remote provider starts a fresh block.
    const bool remote = provider && *provider != AiProvider::local;
    if (!remote) {
      // Leaving the remote providers drops everything unsaved, including a half-typed key. Coming
      // back starts from what is stored.
      remote_.reset();
    } else if (!remote_ || remote_->provider != *provider) {
      // Only a change of provider gets here. A redraw for the same provider keeps the typed key,
      // the fetched models and the open or closed state of "Advanced".
      remote_ = Remote{};
      remote_->provider = *provider;
      // The provider must be set before this call. startRemote may call loadModels, which ends in
      // a redraw of its own; that inner redraw finds a matching `remote_` and does not start the
      // block a second time.
      startRemote();
    }
    // Without a model nothing is sorted, so no count of messages being sorted shows.
    polling_ = ai().sortsMail && !waitsForModel();
    // The first count is read at once, so the rebuild below already draws the row with it. A task
    // that is already waiting is left alone, because another poll here would start a second chain
    // of timers.
    if (polling_ && !pollTask_) poll();
    if (!polling_) stopPolling();
    // Comes last because rebuild reads `remote_` and `pending_`, which the steps above have just
    // settled.
    rebuildKeepingFocus(this, [this] { rebuild(); });
  }

  void rebuild() {
    QVBoxLayout* column = scroll_->column();
    // Takes sections from the front and leaves the column's last item in place.
    while (column->count() > 1) {
      QLayoutItem* item = column->takeAt(0);
      if (QWidget* w = item->widget()) {
        // A rebuild often runs inside the click of one of these very widgets, so they cannot be
        // deleted on the spot. They are hidden now, so that they do not show beside their
        // successors, and deleted once control is back in the event loop.
        w->hide();
        w->deleteLater();
      }
      // takeAt hands the layout item over to the caller, and deleting the item does not delete its
      // widget.
      delete item;
    }
    scroll_->add(modelSection());
    const auto provider = ai().provider;
    // With AI off neither this nor the remote block is added, which leaves the cards and the faded
    // features.
    if (provider == AiProvider::local) scroll_->add(localSection());
    if (remote_) {
      scroll_->add(remoteSection());
      scroll_->add(advancedBlock());
    }
    scroll_->add(featuresSection());
  }

  // ---- The provider cards.
  QWidget* modelSection() {
    auto* section = new SettingsSection(c_.theme, "Model", qs(app::modelFooter(ai().provider)));
    section->setObjectName("aiModelSection");
    auto* cards = new QWidget;
    auto* line = new QHBoxLayout(cards);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    for (const auto& choice : app::kProviderChoices) {
      auto* card = new ChoiceCard(c_.theme, choice.title, choice.detail, choice.icon);
      card->setObjectName(QString("provider:") + choice.title);
      card->setFocusPolicy(Qt::StrongFocus);
      card->setSelected(choice.provider == ai().provider);
      const auto provider = choice.provider;
      QObject::connect(card, &QAbstractButton::clicked, this, [this, provider] {
        app::saveAiSettings(model(), [provider](client::AiSettingsInfo& s) {
          s.provider = provider;
          // Forgets the person's own choice about sorting, so a switch set under one provider is
          // not carried over to the next. The page shows `sortsMail`, not this field.
          s.sortMail.reset();
        });
      });
      // "Off" has the longest line to show.
      line->addWidget(card, provider ? 9 : 10);
    }
    auto* block = new SettingsBlock(cards);
    block->content()->setContentsMargins(10, 10, 10, 10);
    section->add(block);
    return section;
  }

  // ---- Features.
  // A switch that saves its field at once; it waits while AI is off.
  SettingsSwitch* featureSwitch(const QString& name, const char* object, bool value,
                                void (*set)(client::AiSettingsInfo&, bool)) {
    // The setter is a plain function pointer, so the click handler can keep it after this method
    // returns. It also means that the lambdas passed in cannot capture anything.
    auto* toggle = new SettingsSwitch(c_.theme, name);
    toggle->setObjectName(object);
    toggle->setChecked(value);
    toggle->setEnabled(ai().provider.has_value());
    // `clicked` comes from the person and not from setChecked, so building the switch with its
    // stored value does not save that value again.
    QObject::connect(toggle, &QAbstractButton::clicked, this, [this, set](bool on) {
      app::saveAiSettings(model(), [set, on](client::AiSettingsInfo& s) { set(s, on); });
    });
    return toggle;
  }

  QWidget* featuresSection() {
    auto* section = new SettingsSection(c_.theme, "Features");
    section->setObjectName("aiFeatures");
    const bool on = ai().provider.has_value();
    auto* sort = featureSwitch("Sort new mail", "sortMail", ai().sortsMail,
                               [](client::AiSettingsInfo& s, bool value) { s.sortMail = value; });
    auto* sortRow =
        new SettingsRow("Sort new mail", qs(app::sortDetail(ai().provider, waitsForModel())), sort);
    sortRow->setObjectName("sortMailRow");
    section->add(sortRow);

    // The row with the pending count exists only while mail is sorted. The button is offered only
    // while no Needs reply section exists.
    if (ai().sortsMail) {
      const bool has = app::hasNeedsReplySection(model().list().sections.get());
      QPushButton* add = nullptr;
      if (!has) {
        add = settingsButton("Add Section");
        add->setObjectName("addNeedsReply");
        QObject::connect(add, &QPushButton::clicked, this, [this] {
          // A copy, so the observed list is not altered behind its observers. The page observes
          // the sections, and a change to them redraws this row without its button.
          auto list = model().list().sections.get();
          list.push_back({0, "Needs reply", "is:needs-reply"});
          (void)model().list().saveSections(std::move(list));
        });
      }
      pendingRow_ = new SettingsRow(
          qs(app::pendingTitle(pending_)),
          QString(has ? "Your inbox has a Needs reply section."
                      : "A section above the inbox with only the conversations that wait for "
                        "you."),
          add);
      pendingRow_->setObjectName("needsReplyRow");
      section->add(pendingRow_);
    } else {
      // The row of the last build may still await deletion, and clearing the pointer keeps poll
      // from giving it a title.
      pendingRow_ = nullptr;
    }

    auto* summaries =
        featureSwitch("Summarize long conversations", "autoSummary", ai().autoSummary,
                      [](client::AiSettingsInfo& s, bool value) { s.autoSummary = value; });
    section->add(new SettingsRow("Summarize long conversations as they open",
                                 QString("Three or more messages, or one long one. Summaries are "
                                         "kept and catch up when replies arrive. Ctrl+J "
                                         "summarizes any conversation."),
                                 summaries));
    section->add(new SettingsRow("Write with AI",
                                 QString("Press Ctrl+J while writing and say what the message "
                                         "should say, or jot rough notes in the message first."),
                                 new KeyCapLabel(c_.theme, capText("⌘J"))));
    // The fade changes only the look. The switches are disabled separately, in featureSwitch.
    if (!on) {
      // Drawn at half strength while AI is off.
      auto* fade = new QGraphicsOpacityEffect(section);
      fade->setOpacity(0.5);
      section->setGraphicsEffect(fade);
    }
    return section;
  }

  // The background queue's count, read every second while the Needs reply row shows.
  void poll() {
    // Each run books the next one, so the chain ends here once redraw has turned polling off.
    if (!polling_) return;
    try {
      pending_ = model().core().aiBackgroundPending();
    } catch (const std::exception& caught) {
      app::logFailure("aiBackgroundPending", caught);
      pending_ = 0;
    }
    // Changes only the title, since a full rebuild every second would replace the controls under
    // the person's hands. The first poll after sorting is turned on finds no row yet, and rebuild
    // then uses `pending_`.
    if (pendingRow_) pendingRow_->setTitle(qs(app::pendingTitle(pending_)));
    std::weak_ptr<bool> alive = alive_;
    pollTask_ = model().environment().main->after(std::chrono::seconds(1), [this, alive] {
      if (alive.expired() || !*alive.lock()) return;
      // An empty task means that nothing is booked, which is how redraw decides whether to start
      // polling. This one has fired, so it is cleared before poll books the next.
      pollTask_ = {};
      poll();
    });
  }
  void stopPolling() {
    // The waiting run is cancelled and the count forgotten, so sorting that is turned on again
    // later does not start from an old number.
    pollTask_.cancel();
    pollTask_ = {};
    pending_ = 0;
  }

  // ---- Local models.
  QWidget* localSection() {
    auto* section = new SettingsSection(
        c_.theme, "Model on this computer",
        QString("Models come from Hugging Face and are checked before first use. A model stays "
                "loaded for 5 minutes after it was last used, then gives its memory back."));
    section->setObjectName("localModels");
    // No processor check: the helper runs the models on the processor of any machine this
    // program runs on, so every machine gets the list.
    const auto& models = model().ai().localModels.get();
    // The recommended model is simply the first of the list. With an empty list the body never
    // runs, so front() is not called on nothing.
    for (const auto& m : models) section->add(modelRow(m, m.id == models.front().id));
    return section;
  }

  // Saves only the name of the model. It starts no download, so a model that is not on disk can be
  // the chosen one.
  void choose(const std::string& id) {
    app::saveAiSettings(model(), [id](client::AiSettingsInfo& s) { s.localModel = id; });
  }

  QWidget* modelRow(const LocalModelInfo& m, bool recommended) {
    // A copy for the handlers below: `m` belongs to the observed list, which may be replaced while
    // the row is still on screen.
    const std::string id = m.id;
    const QString n = qs(id);
    auto* row = new ModelRow([this, id] { choose(id); });
    row->setObjectName("modelRow:" + n);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 12, 16, 12);
    line->setSpacing(12);
    const bool inUse = ai().localModel == id;
    // Does the same as a click on the row, but as a button it can also be reached from the
    // keyboard and has a name for screen readers.
    auto* select = new QPushButton(inUse ? "◉" : "○");
    select->setObjectName("selectModel:" + n);
    select->setProperty("kit", "plain");
    select->setFont(uiFont(14));
    select->setToolTip(inUse ? "Vorel uses this model" : "Use this model");
    select->setAccessibleName(inUse ? "Vorel uses " + qs(m.name) : "Use " + qs(m.name));
    if (inUse) tintText(select, tokenColor(c_.theme, &app::ThemeTokens::text));
    QObject::connect(select, &QPushButton::clicked, this, [this, id] { choose(id); });
    line->addWidget(select);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    auto* name = new QLabel(qs(m.name));
    // Shown as plain text, so characters that look like markup appear as they are.
    name->setTextFormat(Qt::PlainText);
    name->setProperty("kit", "rowTitle");
    head->addWidget(name);
    if (recommended) {
      auto* badge = new QLabel("Recommended");
      badge->setObjectName("recommended");
      badge->setFont(uiFont(10.5, QFont::Medium));
      badge->setFixedHeight(17);
      badge->setStyleSheet(QString("background: %1; border-radius: 8px; padding: 0 6px;")
                               .arg(css(tokenColor(c_.theme, &app::ThemeTokens::fill))));
      head->addWidget(badge);
    }
    head->addStretch(1);
    texts->addLayout(head);
    auto* detail = new QLabel(qs(m.detail));
    detail->setTextFormat(Qt::PlainText);
    detail->setProperty("kit", "value");
    detail->setStyleSheet("font-size: 12px;");
    detail->setWordWrap(true);
    texts->addWidget(detail);
    auto* state = new QLabel(qs(app::stateLine(m)));
    state->setTextFormat(Qt::PlainText);
    state->setObjectName("modelState:" + n);
    state->setProperty("kit", "detail");
    // Digits of one width while a download's figures count up, so they do not jitter; words
    // (a failure, a size on disk) read in the page's own font.
    const bool counting = std::holds_alternative<ModelState::Downloading>(m.state.value);
    state->setStyleSheet(
        counting ? QString("font-size: 11.5px; font-family: \"%1\";").arg(monoFont(11.5).family())
                 : QString("font-size: 11.5px;"));
    state->setWordWrap(true);
    setTone(state, app::stateFailed(m) ? Tone::failure : Tone::normal);
    texts->addWidget(state);
    if (const auto* d = std::get_if<ModelState::Downloading>(&m.state.value)) {
      auto* bar = new QProgressBar;
      bar->setObjectName("modelProgress:" + n);
      // Thousandths in place of bytes, because the bar counts in int and a model's size can exceed
      // that.
      bar->setRange(0, 1000);
      // With 500,000,000 of 2,000,000,000 bytes done this gives 250, a quarter of the bar. The cap
      // at the full size keeps the bar within its range, and a size of zero gives 0 instead of a
      // division by zero.
      bar->setValue(m.size ? static_cast<int>(std::min<uint64_t>(d->done, m.size) * 1000 / m.size)
                           : 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(4);
      bar->setMaximumWidth(320);
      bar->setStyleSheet(
          QString("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                  " QProgressBar::chunk { background: %2; border-radius: 2px; }")
              .arg(css(tokenColor(c_.theme, &app::ThemeTokens::fill)),
                   css(tokenColor(c_.theme, &app::ThemeTokens::text2))));
      texts->addWidget(bar);
    }
    line->addLayout(texts, 1);
    line->addSpacing(12);
    controls(m, line);
    return row;
  }

  // Adds the buttons that fit the model's state at the right end of its row. The row is rebuilt
  // when the list of models changes, so no button has to follow a change of state by itself.
  void controls(const LocalModelInfo& m, QHBoxLayout* line) {
    const QString n = qs(m.id);
    // The `button` helper reads this through a reference, so pointing it at another layout sends
    // the buttons made afterwards there.
    QHBoxLayout* into = line;
    const auto button = [&](const QString& title, const QString& name, auto&& act) {
      auto* b = settingsButton(title);
      b->setObjectName(name + ":" + n);
      QObject::connect(b, &QPushButton::clicked, this, act);
      into->addWidget(b);
    };
    // A copy that the handlers keep, since `m` may be gone when they run. It hides the method of
    // the same name, which is why the handlers write `this->model()` to reach the app's model.
    const auto model = m;
    std::visit(
        [&](const auto& state) {
          using T = std::decay_t<decltype(state)>;
          if constexpr (std::is_same_v<T, ModelState::NotDownloaded> ||
                        std::is_same_v<T, ModelState::Failed>) {
            // A first download, a retry after a failure and Resume all go through download, so
            // each of them checks the free space.
            button("Download", "downloadModel", [this, model] { download(model); });
          } else if constexpr (std::is_same_v<T, ModelState::Downloading>) {
            button("Pause", "pauseModel",
                   [this, model] { this->model().core().pauseDownload(model.id); });
          } else if constexpr (std::is_same_v<T, ModelState::Paused>) {
            // The pair sits 6 apart in a row of its own; the model's row keeps its 12.
            into = new QHBoxLayout;
            into->setSpacing(6);
            line->addLayout(into);
            button("Resume", "resumeModel", [this, model] { download(model); });
            button("Cancel", "cancelModel", [this, model] {
              try {
                this->model().core().removeModel(model.id);
              } catch (const std::exception& caught) {
                app::logFailure("removeModel", caught);
              }
            });
          } else if constexpr (std::is_same_v<T, ModelState::Verifying>) {
            // There is nothing to press while the file is being checked.
            line->addWidget(new Spinner(c_.theme, nullptr));
          } else {
            // Takes every state not named above. A state added to ModelState later would land here
            // and be offered for removal unless it gets a branch of its own.
            auto* more = new QToolButton;
            more->setObjectName("moreModel:" + n);
            more->setText("⋯");
            more->setToolTip("More");
            more->setAccessibleName("More");
            more->setAutoRaise(true);
            more->setPopupMode(QToolButton::InstantPopup);
            more->setProperty("kit", "swatch");
            tintText(more, tokenColor(c_.theme, &app::ThemeTokens::text2));
            // The menu belongs to its button and goes away with it at the next rebuild.
            auto* menu = new QMenu(more);
            menu->addAction("Remove from This Computer…", this, [this, model] { remove(model); });
            more->setMenu(menu);
            line->addWidget(more);
          }
        },
        m.state.value);
  }

  void download(const LocalModelInfo& m) {
    // Where the space cannot be read the download waits too: one that does not fit would fill
    // the disk under the person's mail, which is worse than a notice.
    if (auto notice = app::spaceNotice(m, app::freeSpace(model().dataDirectory()))) {
      // A notice in the app's own sheet, with its one button.
      presentSheet(*window(), c_.theme,
                   {std::move(notice->title), std::move(notice->message), "", {}, false, "OK"});
      // Leaves before anything is saved, so a model that does not fit does not become the chosen
      // one either.
      return;
    }
    // Saving the choice can rebuild the page before the next line runs. `m` is still valid there:
    // it is the copy held by the clicked button's handler, and rebuild only schedules that button
    // for deletion.
    choose(m.id);
    model().core().downloadModel(m.id);
  }

  // Asked in the app's own confirmation sheet over the settings window, in the theme, as the
  // main window asks before emptying the trash: the desktop's message box wore neither.
  void remove(const LocalModelInfo& m) {
    // The keyboard starts on "Remove", since the person asked for it from the menu; Tab takes
    // it to Cancel, and Escape cancels.
    presentSheet(*window(), c_.theme,
                 {"Remove " + m.name + "?",
                  "This frees " + app::byteText(static_cast<double>(app::sizeOnDisk(m))) +
                      ". Summaries already made stay. You can download it again any time.",
                  "Remove",
                  [&model = model(), id = m.id] {
                    // Works with the captured model and id alone and not with the page, so the
                    // action does not depend on the page still being there when the sheet is
                    // answered.
                    try {
                      model.core().removeModel(id);
                    } catch (const std::exception& caught) {
                      app::logFailure("removeModel", caught);
                    }
                  },
                  true});
  }

  // ---- A remote provider's account.
  app::RemoteView view() const {
    // Starts from what is stored and lays the unsaved state over it. `remote_` must be set, which
    // holds for the callers because the remote section is built only then.
    app::RemoteView v = app::remoteView(c_.model.ai().settings.get(), remote_->provider);
    v.replacing = remote_->replacing;
    v.checking = remote_->checking;
    v.problem = remote_->problem;
    v.models = remote_->models;
    return v;
  }

  // Fills a fresh block from the stored settings. A stored address opens "Advanced", so that an
  // address other than the provider's own is in plain sight.
  void startRemote() {
    const auto v = app::remoteView(ai(), remote_->provider);
    remote_->address = v.savedAddress;
    remote_->advanced = !v.savedAddress.empty();
    // Without a key or an address there is nothing to ask with. An address alone is enough, as for
    // a server on the person's own network that needs no key.
    if (v.keySaved || !v.savedAddress.empty()) loadModels(std::nullopt, {});
  }

  // Asks the provider for its models, with `key` or the saved one; `then` learns whether it
  // answered.
  void loadModels(std::optional<std::string> key, std::function<void(bool)> then) {
    // Set together with clearing the old problem, so the redraw at the end of this method shows
    // the check in progress and not the last failure.
    remote_->checking = true;
    remote_->problem.reset();
    const AiProvider provider = remote_->provider;
    // The stored address, not the one in the field. saveAddress therefore saves before it calls
    // this method.
    const std::string address = app::remoteView(ai(), provider).savedAddress;
    std::weak_ptr<bool> alive = alive_;
    platform::MainThread* main = model().environment().main;
    model().core().aiModels(
        provider, address, std::move(key),
        [this, alive, main, provider, then](client::Outcome<std::vector<client::AiModelInfo>> got) {
          // Page state and widgets may be touched only on the main thread, so the answer is
          // carried there first. The page is destroyed on that thread too, so it cannot vanish
          // between the checks below and their use.
          main->post([this, alive, provider, then, got = std::move(got)] {
            if (alive.expired() || !*alive.lock()) return;
            // The person may have chosen another provider, or turned AI off, while the request was
            // under way. The answer then belongs to a block that no longer exists and is dropped.
            if (!remote_ || remote_->provider != provider) return;
            remote_->checking = false;
            if (!got) {
              remote_->problem = app::problemText(app::failureMessage(got.error()));
            } else {
              remote_->models = *got;
              // A default is filled in only where no model was saved; a saved name stays even if
              // the provider does not list it.
              if (app::remoteView(ai(), provider).savedModel.empty()) {
                if (auto chosen = app::defaultModel(provider, *got)) setModel(*chosen);
              }
            }
            redraw();
            // Runs after the result has been stored and drawn. Callers that need no word of the
            // outcome pass an empty function.
            if (then) then(got.has_value());
          });
        });
    redraw();
  }

  // Each remote provider has a model field of its own, so switching from one to the other and back
  // keeps both names.
  void setModel(const std::string& name) {
    const bool openAi = remote_->provider == AiProvider::openAi;
    app::saveAiSettings(model(), [&](client::AiSettingsInfo& s) {
      (openAi ? s.openaiModel : s.anthropicModel) = name;
    });
  }

  void saveKey() {
    // Line ends are trimmed too, since a pasted key may bring one along: " abc" with a line end
    // after it becomes "abc".
    const std::string key = std::string(app::trimBlanks(remote_->key, " \t\r\n"));
    // Return in the field gets here without passing the Save button, so the button being disabled
    // is not enough to keep out an empty key.
    if (key.empty()) return;
    const AiProvider provider = remote_->provider;
    // The key is tried before it is stored. If the provider refuses it, the key already stored
    // stays, the typed one remains in the field and the reason shows in the row.
    loadModels(key, [this, key, provider](bool ok) {
      if (!ok || !remote_ || remote_->provider != provider) return;
      try {
        model().core().setAiKey(provider, key);
      } catch (const std::exception& caught) {
        app::logFailure("setAiKey", caught);
      }
      // The typed key is not kept once it has been handed over, and the row goes back to the
      // bullets when the settings read next say that a key is saved.
      remote_->key.clear();
      remote_->replacing = false;
      model().ai().reloadAI();
      redraw();
    });
  }

  void saveAddress() {
    const std::string address(app::trimBlanks(remote_->address));
    // As with the model, each provider keeps its own address. An empty one stands for the
    // provider's default.
    const bool openAi = remote_->provider == AiProvider::openAi;
    app::saveAiSettings(model(), [&](client::AiSettingsInfo& s) {
      (openAi ? s.openaiUrl : s.anthropicUrl) = address;
    });
    // Asks again because the models fetched so far came from the address used before.
    loadModels(std::nullopt, {});
  }

  QWidget* remoteSection() {
    const app::RemoteView v = view();
    const QString name = qs(app::providerName(v.provider));
    auto* link = new KeyPageLink(c_.theme);
    link->setObjectName("getKey");
    QObject::connect(link, &QPushButton::clicked, this, [this, provider = v.provider] {
      // The function for opening pages may be unset, and the click then does nothing.
      if (const auto& open = model().environment().openURL) open(app::keyPage(provider));
    });
    auto* section = new SettingsSection(c_.theme, name + " account", std::nullopt, link);
    section->setObjectName("remoteAccount");

    auto* keyControl = new QWidget;
    auto* keys = new QHBoxLayout(keyControl);
    keys->setContentsMargins(0, 0, 0, 0);
    keys->setSpacing(6);
    if (v.keySaved && !v.replacing) {
      // A fixed text: the stored key is not read here, and the bullets do not give away its
      // length.
      auto* bullets = new QLabel("••••••••••••");
      bullets->setObjectName("keyBullets");
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setPixelSize(12);
      bullets->setFont(mono);
      bullets->setProperty("kit", "value");
      bullets->setStyleSheet("font-size: 12.5px;");
      keys->addWidget(bullets);
      auto* replace = settingsButton("Replace…");
      replace->setObjectName("replaceKey");
      QObject::connect(replace, &QPushButton::clicked, this, [this] {
        // Changes only what the page shows. The stored key stays in use until a new one has been
        // accepted, so Cancel has nothing to restore.
        remote_->replacing = true;
        remote_->key.clear();
        redraw();
        // The field is made by the redraw just above, so it can be found and given the keyboard
        // only now.
        if (auto* field = findChild<QLineEdit*>("apiKey")) field->setFocus();
      });
      keys->addWidget(replace);
      auto* remove = settingsButton("Remove");
      remove->setObjectName("removeKey");
      QObject::connect(remove, &QPushButton::clicked, this, [this] {
        try {
          model().core().setAiKey(remote_->provider, "");
        } catch (const std::exception& caught) {
          app::logFailure("setAiKey", caught);
        }
        // The list was fetched with the key being removed. Without it the model's menu turns back
        // into a text field.
        remote_->models.clear();
        model().ai().reloadAI();
        redraw();
      });
      keys->addWidget(remove);
    } else {
      // Filled from the page's state, so a redraw for some other reason does not lose a half-typed
      // key.
      auto* field = new QLineEdit(qs(remote_->key));
      field->setObjectName("apiKey");
      field->setEchoMode(QLineEdit::Password);
      field->setAccessibleName(name + " API key");
      field->setPlaceholderText(qs(app::keyPlaceholder(v.provider)));
      settingsField(field, 210, true);
      keys->addWidget(field);
      auto* save = settingsButton("Save");
      save->setObjectName("saveKey");
      // Run once for the first look and again at each edit, since typing does not rebuild the
      // page. Blanks alone leave Save disabled.
      const auto enable = [this, save] {
        save->setEnabled(!remote_->checking && !app::trimBlanks(remote_->key).empty());
      };
      enable();
      QObject::connect(field, &QLineEdit::textEdited, this, [this, enable](const QString& text) {
        remote_->key = text.toStdString();
        enable();
      });
      QObject::connect(field, &QLineEdit::returnPressed, this, [this] { saveKey(); });
      QObject::connect(save, &QPushButton::clicked, this, [this] { saveKey(); });
      keys->addWidget(save);
      if (v.replacing) {
        auto* cancel = settingsButton("Cancel");
        cancel->setObjectName("cancelReplace");
        QObject::connect(cancel, &QPushButton::clicked, this, [this] {
          remote_->replacing = false;
          // The problem was about the new key that has just been given up, so it goes as well.
          remote_->problem.reset();
          redraw();
        });
        keys->addWidget(cancel);
      }
    }
    auto* keyRow = new SettingsRow("API key", std::nullopt, keyControl);
    keyRow->setObjectName("apiKeyRow");
    keyRow->setDetail(qs(app::keyDetail(v)), v.problem ? Tone::failure : Tone::normal);
    section->add(keyRow);

    QWidget* modelControl = nullptr;
    if (!v.models.empty()) {
      auto* menu = new QComboBox;
      menu->setObjectName("remoteModel");
      menu->setAccessibleName("Model");
      // A saved model that the provider does not list still needs an entry, or the menu would show
      // another model as chosen. With "c" saved and "a" and "b" listed, the entries are "c", "a",
      // "b" and the first is current; with "b" saved they are "a", "b" and the second is current.
      bool listed = false;
      for (const auto& m : v.models) listed = listed || m.id == v.savedModel;
      if (!listed)
        menu->addItem(v.savedModel.empty() ? "Choose…" : qs(v.savedModel), qs(v.savedModel));
      for (const auto& m : v.models) menu->addItem(qs(m.name), qs(m.id));
      // findData gives -1 when nothing matches, and the lower bound turns that into the first
      // entry.
      menu->setCurrentIndex(std::max(0, menu->findData(qs(v.savedModel))));
      settingsMenu(menu);
      // `activated` answers only to the person's choice, so setting the current entry above saves
      // nothing.
      QObject::connect(menu, &QComboBox::activated, this, [this, menu](int at) {
        setModel(menu->itemData(at).toString().toStdString());
      });
      modelControl = menu;
    } else {
      auto* field = new QLineEdit(qs(v.savedModel));
      field->setObjectName("remoteModelName");
      field->setAccessibleName("Model");
      field->setPlaceholderText(qs(app::modelPlaceholder(v.provider)));
      settingsField(field, 210, true);
      // The same condition under which startRemote asks for models: until there is a key or an
      // address, a model name has nothing to go with.
      field->setEnabled(v.keySaved || !v.savedAddress.empty());
      QObject::connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Set only around the save, so the redraw that the save sets off is skipped while later
        // ones, for other reasons, go through.
        typingModel_ = true;
        setModel(text.toStdString());
        typingModel_ = false;
      });
      modelControl = field;
    }
    auto* modelRow = new SettingsRow("Model", qs(app::modelDetail(v)), modelControl);
    modelRow->setObjectName("remoteModelRow");
    section->add(modelRow);
    return section;
  }

  QWidget* advancedBlock() {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* toggle = new DisclosureButton(c_.theme, "Advanced", remote_->advanced);
    toggle->setObjectName("advanced");
    // The toggle is a new widget at each rebuild and knows nothing of its former state. Right
    // after a click it is told to turn from the opposite one; at other redraws it is drawn at
    // rest.
    if (advancedToggled_) toggle->turnFrom(!remote_->advanced);
    advancedToggled_ = false;
    QObject::connect(toggle, &QAbstractButton::clicked, this, [this] {
      remote_->advanced = !remote_->advanced;
      advancedToggled_ = true;
      // The address row comes and goes under a fading picture of the page as it was.
      crossFade(this, easedMotion(0.15, QEasingCurve::InOutQuad));
      redraw();
    });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    if (remote_->advanced) {
      auto* card = new SettingsCard(c_.theme);
      auto* control = new QWidget;
      auto* line = new QHBoxLayout(control);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(6);
      auto* field = new QLineEdit(qs(remote_->address));
      field->setObjectName("apiAddress");
      field->setAccessibleName("API address");
      // The placeholder is the address in use while the field is left empty.
      field->setPlaceholderText(qs(model().core().aiDefaultUrl(remote_->provider)));
      settingsField(field, 220, true);
      line->addWidget(field);
      // "Save" while the field differs from the stored address, "Reset" back to the
      // provider's own while one is stored, else nothing.
      auto* act = settingsButton("Save");
      act->setObjectName("addressAction");
      line->addWidget(act);
      // With nothing stored and an empty field the button is hidden. With "a" stored, "a" in the
      // field gives "Reset" and "b" gives "Save"; an emptied field also gives "Save", which stores
      // the empty address just as "Reset" does.
      const auto follow = [this, act] {
        const std::string saved = app::remoteView(ai(), remote_->provider).savedAddress;
        act->setText(remote_->address != saved ? "Save" : "Reset");
        act->setVisible(remote_->address != saved || !saved.empty());
      };
      follow();
      QObject::connect(act, &QPushButton::clicked, this, [this] {
        // Equal texts mean that the button read "Reset", so the address is emptied before it is
        // saved. Both being empty does not come up, as the button is hidden then.
        if (remote_->address == app::remoteView(ai(), remote_->provider).savedAddress)
          remote_->address.clear();
        saveAddress();
      });
      QObject::connect(field, &QLineEdit::textEdited, this, [this, follow](const QString& text) {
        remote_->address = text.toStdString();
        follow();
      });
      // Return always saves what the field holds. Only the button can reset.
      QObject::connect(field, &QLineEdit::returnPressed, this, [this] { saveAddress(); });
      card->add(new SettingsRow("API address",
                                QString("For a compatible server, such as Ollama, LM Studio or a "
                                        "company proxy. A server on your own network may not "
                                        "need a key."),
                                control));
      column->addWidget(card);
    }
    return block;
  }

  PageContext c_;
  // Shared with callbacks through weak pointers, and set to false as the page is destroyed.
  std::shared_ptr<bool> alive_;
  SettingsScroll* scroll_ = nullptr;
  // Set exactly while a remote provider is chosen, once redraw has run. The handlers of the remote
  // block rely on it.
  std::optional<Remote> remote_;
  // Whether the next rebuild shows a toggle of "Advanced" (its chevron turns).
  bool advancedToggled_ = false;
  // The model name field is saving what was typed into it.
  bool typingModel_ = false;
  // Becomes null by itself when a rebuild's old row is deleted, so poll can test it before use.
  QPointer<SettingsRow> pendingRow_;
  // The last count read, kept so that a rebuilt row starts with it.
  uint32_t pending_ = 0;
  bool polling_ = false;
  // The next booked poll, empty when none is waiting.
  platform::Task pollTask_;
  // Held for the page's lifetime. As the last member it is destroyed first, before the state that
  // the observers' redraw uses.
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace

// The one way in from outside, as the page's class is local to this file. The parent owns the
// page, as is usual in Qt.
QWidget* makeAiPage(const PageContext& context, QWidget* parent) {
  return new AiSettingsPage(context, parent);
}

}  // namespace vorel::views
