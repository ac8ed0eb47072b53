// The pages that edit lists: the inbox sections (edited as a copy and saved through the save
// bar), the VIP senders (each change written at once and the list read back) and the snippets
// (the selected one saved 0.6 s after the last edit, and when another is picked or the page goes).
#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/settings/page_rules.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

std::string errorText(const std::exception& error) { return error.what(); }

// ---- Sections

// One section's name, query and Remove button, kept while its section stays in the list.
class SectionRow : public SettingsBlock {
 public:
  // Copies the section's texts into the fields and keeps no reference to it. The object names are
  // left to place, because they depend on the position and not on the section.
  explicit SectionRow(const client::SectionInfo& section) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    name_ = new QLineEdit(QString::fromStdString(section.name));
    name_->setPlaceholderText("Name");
    name_->setAccessibleName("Name");
    settingsField(name_, 150);
    query_ = new QLineEdit(QString::fromStdString(section.query));
    query_->setPlaceholderText("Query");
    query_->setAccessibleName("Query");
    // The query field is given no fixed width and takes the stretch in the row, so it grows with
    // the window while the name stays at 150.
    settingsField(query_, std::nullopt, true);
    trash_ = new QPushButton(symbolGlyph("trash"));
    trash_->setProperty("kit", "plain");
    trash_->setToolTip("Remove this section");
    trash_->setAccessibleName("Remove this section");
    trash_->setCursor(Qt::PointingHandCursor);
    row->addWidget(name_);
    row->addWidget(query_, 1);
    row->addWidget(trash_);
    content()->addLayout(row);
  }
  // The row's names follow its place in the list.
  void place(size_t i) {
    name_->setObjectName(QString("sectionName%1").arg(i));
    query_->setObjectName(QString("sectionQuery%1").arg(i));
    trash_->setObjectName(QString("sectionRemove%1").arg(i));
  }
  QLineEdit* name() const { return name_; }
  QLineEdit* query() const { return query_; }
  QPushButton* trash() const { return trash_; }

 private:
  QLineEdit* name_;
  QLineEdit* query_;
  QPushButton* trash_;
};

// Edits go to sections_ and reach the model only through save; saved_ is the copy they are
// compared with and reverted to. Rows are matched to sections by id, so an id must be unique
// within the list.
class SectionsPage : public QWidget {
 public:
  SectionsPage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c) {
    setObjectName("sectionsPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* scroll = new SettingsScroll(this);
    column->addWidget(scroll, 1);
    auto* add = settingsButton("Add Section");
    add->setObjectName("addSection");
    // The new section's row goes to the end and the keyboard stays where it was, on the button;
    // the rows above are kept as they are, with their edits, cursors and the page's scroll.
    connect(add, &QPushButton::clicked, this, [this] {
      // newSection is handed the current list, unsaved sections included. The addition stays in
      // the copy until it is saved, so Revert takes it away again.
      sections_.push_back(app::newSection(sections_));
      fill();
    });
    section_ = new SettingsSection(
        c_.theme, "Inbox sections",
        "Each section is a tab over the inbox showing the conversations its query matches. "
        "Queries use the search language: from:, to:, subject:, has:attachment, has:list, "
        "is:unread, is:vip, is:newsletter, is:notification, is:invite.",
        add);
    none_ = new SettingsRow("No sections",
                            "The inbox shows one list. Add a section to split it into tabs.");
    section_->add(none_);
    // Created here and not in the initializer list because it needs the card of section_, which
    // exists only from this point.
    rows_.emplace(this, section_->card());
    scroll->add(section_);
    bar_ = new SaveBar(
        c_.theme, [this] { revert(); }, [this] { save(); }, this);
    bar_->setObjectName("saveBar");
    column->addWidget(bar_);
    saved_ = c_.model.list().sections.get();
    // Both copies start equal, so the save bar is hidden when fill first runs. The bar, the empty
    // row and rows_ must exist before that call, as fill touches all three.
    sections_ = saved_;
    fill();
    // Clicking a Remove button can take the focus from the field, so the field is noted as it
    // gains focus. The signal covers the whole application, hence the check that the field lies
    // inside this page.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (auto* field = qobject_cast<QLineEdit*>(now); field && isAncestorOf(field))
        lastField_ = field;
    });
  }

 private:
  // Shows sections_: a section that stays keeps its row as it is, with what was typed in it,
  // its cursor and the keyboard, whether a section was added or removed beside it.
  void fill() {
    std::vector<int64_t> ids;
    for (const auto& s : sections_) ids.push_back(s.id);
    none_->setVisible(sections_.empty());
    // Rows are looked up by id and makeRow supplies one for an id that has none yet. The "No
    // sections" row is passed along only when the list is empty.
    rows_->set(
        ids, [this](int64_t id) { return makeRow(id); },
        sections_.empty() ? std::vector<QWidget*>{none_} : std::vector<QWidget*>{});
    for (size_t i = 0; i < sections_.size(); ++i) {
      SectionRow* row = rows_->find(sections_[i].id);
      row->place(i);
      // What was typed stays as it is; a row whose section changed under it (saved, reverted)
      // shows the section.
      const QString name = QString::fromStdString(sections_[i].name);
      const QString query = QString::fromStdString(sections_[i].query);
      // Writing equal text would still move the cursor to the end, so only a real difference is
      // written. setText does not send textEdited, so this does not come back through the handlers
      // in makeRow.
      if (row->name()->text() != name) row->name()->setText(name);
      if (row->query()->text() != query) row->query()->setText(query);
    }
    refreshBar();
  }
  // The handlers hold the id and look the section up at each edit. A pointer into sections_ would
  // dangle once an addition or removal moves the vector's elements.
  SectionRow* makeRow(int64_t id) {
    const client::SectionInfo* section = find(id);
    auto* row = new SectionRow(section ? *section : client::SectionInfo{});
    connect(row->name(), &QLineEdit::textEdited, this, [this, id](const QString& text) {
      // A section that has left the list is not found, and the edit then changes nothing.
      if (auto* s = find(id)) s->name = text.toStdString();
      refreshBar();
    });
    connect(row->query(), &QLineEdit::textEdited, this, [this, id](const QString& text) {
      if (auto* s = find(id)) s->query = text.toStdString();
      refreshBar();
    });
    connect(row->trash(), &QPushButton::clicked, this, [this, id] {
      std::erase_if(sections_, [id](const auto& s) { return s.id == id; });
      fill();
      // The keyboard goes back to the field it was last in, its caret where it was, unless that
      // field went with its section.
      if (lastField_ && lastField_->isVisible()) lastField_->setFocus(Qt::OtherFocusReason);
    });
    return row;
  }
  // The pointer holds only until sections_ next changes, so use it at once and do not store it.
  client::SectionInfo* find(int64_t id) {
    for (auto& s : sections_) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  void refreshBar() {
    // The bar follows the contents and not the fact of typing: renaming Work to Works shows it,
    // and typing Work again hides it, as the lists are equal once more. An error keeps it up until
    // a revert or a successful save.
    bar_->setVisible(sections_ != saved_ || error_.has_value());
    bar_->set(error_ ? std::optional(QString::fromStdString(*error_)) : std::nullopt, true, false,
              "Saving…");
  }
  void revert() {
    sections_ = saved_;
    error_.reset();
    fill();
  }
  void save() {
    auto stored = c_.model.list().saveSections(sections_);
    if (!stored) {
      // sections_ is left alone on failure, so the edits stay in the rows and can be saved again
      // or reverted.
      error_ = stored.error();
      refreshBar();
      return;
    }
    // Both copies take the list that saveSections returned, not the one sent. This keeps them
    // equal, so the bar goes away, and fill shows what was stored.
    saved_ = *stored;
    sections_ = saved_;
    error_.reset();
    fill();
  }

  PageContext c_;
  SettingsSection* section_;
  SettingsRow* none_;
  std::optional<KeyedRows<SectionRow>> rows_;
  // A QPointer, because a row and its field can be deleted while this still refers to them.
  QPointer<QLineEdit> lastField_;  // the section field the keyboard was last in
  SaveBar* bar_;
  std::vector<client::SectionInfo> sections_, saved_;
  std::optional<std::string> error_;
};

// ---- VIPs

class VipsPage : public QWidget {
 public:
  VipsPage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c) {
    setObjectName("vipsPage");
    auto* scroll = SettingsScroll::fill(this);
    section_ = new SettingsSection(
        c_.theme, "VIPs",
        "Mail from a VIP has a seal in front of the sender's name and shows in the VIP section. "
        "Press ! on a conversation to add or remove its sender. General › New mail banners can "
        "limit banners to VIPs.");
    section_->setObjectName("vipSection");
    scroll->add(section_);
    // The first read also builds the card, through fill, which creates the address field; before
    // it address_ is null.
    read();
  }

  // fill makes a new field on each change, so a caller should ask again and not keep the pointer.
  QLineEdit* field() const { return address_; }

 private:
  void read() {
    try {
      vips_ = c_.model.core().vips();
    } catch (const std::exception& caught) {
      app::logFailure("vips", caught);
      // A failed read shows as an empty list, and the add row is still built below it.
      vips_.clear();
    }
    fill();
  }
  void fill() {
    // The card is rebuilt whole, add row and error included. What must outlive that, the typed
    // text and the last error, is therefore kept in typed_ and error_ and not in widgets.
    section_->card()->clear();
    for (const auto& vip : vips_) {
      auto* block = new SettingsBlock;
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      auto* seal = new QLabel(symbolGlyph("checkmark.seal.fill"));
      seal->setProperty("kit", "faint");
      auto* address = new QLabel(QString::fromStdString(vip));
      // Plain text keeps an address with angle brackets from being read as markup, which QLabel
      // otherwise detects by itself.
      address->setTextFormat(Qt::PlainText);
      auto* remove = settingsButton("Remove");
      remove->setObjectName(QString::fromStdString("removeVip:" + vip));
      row->addWidget(seal);
      row->addWidget(address, 1);
      row->addWidget(remove);
      block->content()->addLayout(row);
      connect(remove, &QPushButton::clicked, this, [this, vip] { set({vip}, false); });
      section_->add(block);
    }
    auto* block = new SettingsBlock;
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The new field starts with the text of the one it replaces, so removing a VIP does not lose a
    // half-typed address.
    address_ = new QLineEdit(typed_);
    address_->setObjectName("vipAddress");
    address_->setPlaceholderText("name@example.com");
    settingsField(address_);
    auto* add = settingsButton("Add VIP");
    add->setObjectName("addVip");
    // The test is only for an @ sign: "ann" leaves the button disabled and "ann@" enables it.
    // Anything stricter is up to the core, whose objection appears as the error below.
    const auto enable = [this, add] { add->setEnabled(address_->text().contains('@')); };
    connect(address_, &QLineEdit::textChanged, this, [this, enable](const QString& text) {
      typed_ = text;
      enable();
    });
    // The text given to the constructor was set before the handler was connected, so the button's
    // first state has to be worked out here.
    enable();
    connect(add, &QPushButton::clicked, this, [this] { this->add(); });
    connect(address_, &QLineEdit::returnPressed, this, [this] { this->add(); });
    row->addWidget(address_, 1);
    row->addWidget(add);
    block->content()->addLayout(row);
    section_->add(block);
    // What the core said about the last change, under the add row in the card.
    if (!error_) return;
    auto* failed = new QLabel(QString::fromStdString(*error_));
    failed->setTextFormat(Qt::PlainText);
    failed->setObjectName("vipError");
    failed->setProperty("kit", "detail");
    setTone(failed, Tone::failure);
    failed->setWordWrap(true);
    section_->add(new SettingsBlock(failed));
  }
  void add() {
    const QString trimmed = typed_.trimmed();
    // Return in the field arrives here without passing the button, so the button's condition is
    // checked again.
    if (!trimmed.contains('@')) return;
    // Cleared before set, because set rebuilds the card and the new field takes its text from
    // typed_.
    typed_.clear();
    set({trimmed.toStdString()}, true);
    // This is the field made by the rebuild in set, not the one the user typed in. The focus is
    // given once control is back in the event loop, and the QPointer covers another rebuild
    // replacing the field before then.
    QPointer<QLineEdit> field = address_;
    QMetaObject::invokeMethod(
        this,
        [field] {
          if (field) field->setFocus();
        },
        Qt::QueuedConnection);
  }
  void set(const std::vector<std::string>& addresses, bool vip) {
    try {
      c_.model.core().setVips(addresses, vip);
      // error_ is settled before read, whose fill draws it. A successful change therefore also
      // takes away the message of an earlier failure.
      error_.reset();
    } catch (const std::exception& error) {
      error_ = errorText(error);
    }
    // Read back after a failure too, so the rows show what the core holds and not what was asked
    // for.
    read();
  }

  PageContext c_;
  SettingsSection* section_;
  std::optional<std::string> error_;
  QLineEdit* address_ = nullptr;
  // Follows the address field on each change and seeds the next one.
  QString typed_;
  std::vector<std::string> vips_;
};

// ---- Snippets

// One snippet's row: a plain button over the whole block, named by the snippet.
class SnippetRow : public QAbstractButton {
 public:
  SnippetRow(const app::ThemeStore& theme, const QString& name, const QString& preview,
             bool selected, std::function<void()> pick)
      : theme_(theme), selected_(selected) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    const QString title = name.isEmpty() ? QString("Untitled") : name;
    setText(title);
    setAccessibleDescription(preview);
    setCheckable(true);
    setChecked(selected);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 11, 16, 11);
    row->setSpacing(12);
    auto* shownTitle = new QLabel(title);
    shownTitle->setTextFormat(Qt::PlainText);
    shownTitle->setProperty("kit", "rowTitle");
    auto* shown = new QLabel(preview);
    shown->setTextFormat(Qt::PlainText);
    shown->setProperty("kit", "faint");
    // With the Ignored policy a long preview does not ask for its full width; the label takes what
    // is left beside the title and is cut there, so the page does not widen.
    shown->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(shownTitle);
    row->addWidget(shown, 1);
    if (selected) {
      auto* pencil = new QLabel(symbolGlyph("pencil"));
      pencil->setStyleSheet("color: " + css(tokenColor(theme, &ThemeTokens::accent)));
      row->addWidget(pencil);
    }
    // A click flips a checkable button before clicked is sent, so the selected row arrives here
    // unchecked and another one arrives checked.
    connect(this, &QAbstractButton::clicked, this, [this, pick = std::move(pick)] {
      // The row stays checked as the one picked; the page redraws the list from its choice.
      setChecked(selected_);
      if (pick) pick();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The title and preview are child labels that paint themselves, so a row neither selected nor
    // focused has nothing to draw.
    if (!selected_ && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected_) {
      // The whole row, cut to the card's rounded corners inside its border where the row
      // meets them.
      QPainterPath clip;
      // Used as it is when no card is found among the parents; the fill is then a plain rectangle.
      clip.addRect(QRectF(rect()));
      for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (!dynamic_cast<SettingsCard*>(up)) continue;
        // This is the inside of the card's border in the row's own coordinates. For a card of 400
        // by 200 and a row at (1, 60) in it, the rectangle is 398 by 198 placed at (0, -59), so
        // only a row near the top or bottom edge meets the rounded corners.
        const QRectF card =
            QRectF(up->rect()).adjusted(1, 1, -1, -1).translated(-mapTo(up, QPoint(0, 0)));
        clip = QPainterPath();
        clip.addRoundedRect(card, 9.5, 9.5);
        break;
      }
      painter.setClipPath(clip);
      painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::fill));
      // Clipping ends here so that the focus ring below is not cut by the card's corners.
      painter.setClipping(false);
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 7, 7);
    if (hasFocus()) {
      painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::accent), 1.5));
      painter.drawPath(path);
    }
  }

 private:
  // Held by reference for painting, so the theme store must outlive the row.
  const app::ThemeStore& theme_;
  bool selected_;
};

// The name and body fields always belong to selected_, so whatever changes the selection has to
// save from them first and load them afterwards. snippets_ mirrors the stored texts and tells save
// whether anything differs.
class SnippetsPage : public QWidget {
 public:
  SnippetsPage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c) {
    setObjectName("snippetsPage");
    auto* scroll = SettingsScroll::fill(this);
    auto* add = settingsButton("New Snippet");
    add->setObjectName("newSnippet");
    connect(add, &QPushButton::clicked, this, [this] { create(); });
    list_ = new SettingsSection(c_.theme, "Snippets",
                                "Press Ctrl+; while writing to insert one at the cursor.", add);
    scroll->add(list_);
    auto* remove = settingsButton("Delete");
    remove->setObjectName("deleteSnippet");
    remove->setProperty("destructive", true);
    connect(remove, &QPushButton::clicked, this, [this] { removeSelected(); });
    editor_ = new SettingsSection(
        c_.theme, "Edit snippet",
        "{first name}, {name} and {email} fill in from the message's first recipient. Ctrl+B, "
        "Ctrl+I and Ctrl+Shift+K format the text. Saved as you type.",
        remove);
    name_ = new QLineEdit;
    name_->setObjectName("snippetName");
    settingsField(name_, 260);
    editor_->add(new SettingsRow("Name", "What you type to find it.", name_));
    body_ = new RichTextEditor(c_.theme);
    body_->setObjectName("snippetBody");
    body_->setCore(&c_.model.core());
    body_->setFontSize(13);
    settingsEditor(body_, 180);
    editor_->add(new SettingsBlock(body_));
    scroll->add(editor_);
    // textEdited is sent for typing but not for setText, so filling the name in pick does not
    // schedule a save.
    connect(name_, &QLineEdit::textEdited, this, [this] { schedule(); });
    connect(body_, &RichTextEditor::textEdited, this, [this](const std::string&) { schedule(); });
    read();
    if (!snippets_.empty()) pick(snippets_.front().id);
    // pick has already refreshed when there is a snippet; with none, this call shows the "No
    // snippets yet" row and hides the editor.
    refresh();
  }
  ~SnippetsPage() override {
    // The fields are children that the QWidget base deletes after this body, so save can still
    // read them. The timer goes first, since its work is done here directly.
    pending_.cancel();
    if (selected_) save(*selected_);
  }

 private:
  void read() {
    try {
      snippets_ = c_.model.core().snippets();
    } catch (const std::exception& caught) {
      app::logFailure("snippets", caught);
      snippets_.clear();
    }
  }
  // The pointer is into snippets_ and does not survive the next read.
  const client::SnippetInfo* find(int64_t id) const {
    for (const auto& s : snippets_) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  // Picking the snippet already open saves it too, so that keys typed in the last 0.6 s stay.
  void pick(std::optional<int64_t> id) {
    // This has to come before selected_ and the fields change, because save takes the text from
    // the fields, which still hold the old snippet. Without an id both fields are emptied and
    // refresh hides the editor.
    if (selected_) save(*selected_);
    pending_.cancel();
    selected_ = id;
    const auto* s = id ? find(*id) : nullptr;
    name_->setText(s ? QString::fromStdString(s->name) : QString());
    body_->load(s ? s->body : std::string());
    refresh();
  }
  // The text comes from the fields whatever id is passed, so id must be the snippet they show. An
  // id missing from snippets_ writes nothing, which keeps a deleted snippet from being stored
  // again.
  void save(int64_t id) {
    for (auto& s : snippets_) {
      if (s.id != id) continue;
      const std::string name = name_->text().toStdString();
      const std::string body = body_->text();
      // Picking around without editing ends here and makes no call to the core.
      if (s.name == name && s.body == body) return;
      try {
        c_.model.core().saveSnippet({id, name, body});
      } catch (const std::exception& caught) {
        app::logFailure("saveSnippet", caught);
        // The row keeps what is stored: showing the edit in it would tell an unsaved edit as
        // saved. The next edit's save tries again.
        return;
      }
      // The mirror is updated by hand, which spares a full read and lets the next refresh show the
      // new name and preview.
      s.name = name;
      s.body = body;
      return;
    }
  }
  void schedule() {
    if (!selected_) return;
    // Each edit restarts the wait: with keys at 0, 0.3 and 0.5 s, the one save runs at 1.1 s.
    pending_.cancel();
    QPointer<SnippetsPage> self(this);
    const int64_t id = *selected_;
    // The callback uses the id from the time of the edit together with the fields as they are when
    // it runs. That fits only because pick and removeSelected cancel the task before the selection
    // moves on.
    pending_ = c_.model.environment().main->after(std::chrono::milliseconds(600), [self, id] {
      if (!self) return;
      self->save(id);
      self->refresh();
    });
  }
  void create() {
    int64_t id = 0;
    try {
      // The new snippet is sent with id 0, and the core returns the id it was given. If this
      // fails, the open snippet and its pending save are left as they were.
      id = c_.model.core().saveSnippet({0, "New snippet", ""});
    } catch (const std::exception& caught) {
      app::logFailure("saveSnippet", caught);
      return;
    }
    // Saved before read, so the fresh list already holds the last edit of the snippet being left.
    if (selected_) save(*selected_);
    read();
    // The old snippet was dealt with above; with no selection pick goes straight to loading the
    // new one.
    selected_.reset();
    pick(id);
    name_->setFocus();
    name_->selectAll();
  }
  void removeSelected() {
    if (!selected_) return;
    // A save still waiting would otherwise run for the snippet being deleted.
    pending_.cancel();
    try {
      c_.model.core().deleteSnippet(*selected_);
    } catch (const std::exception& caught) {
      app::logFailure("deleteSnippet", caught);
    }
    read();
    // Cleared so that pick does not save the fields, which still show the deleted snippet, before
    // it moves to the first one left or to none.
    selected_.reset();
    pick(snippets_.empty() ? std::nullopt : std::optional(snippets_.front().id));
  }
  void refresh() {
    list_->card()->clear();
    for (const auto& s : snippets_) {
      const int64_t id = s.id;
      std::string preview;
      try {
        // When the body can't be read, the row is still listed, with an empty preview.
        preview = app::snippetPreview(c_.model.core().bodySpans(s.body));
      } catch (const std::exception& caught) {
        app::logFailure("bodySpans", caught);
      }
      auto* row = new SnippetRow(c_.theme, QString::fromStdString(s.name),
                                 QString::fromStdString(preview), selected_ == id, [this, id] {
                                   // pick rebuilds the list, and this row with it, so it waits
                                   // until the row's click has been delivered. The QPointer covers
                                   // the page going away in between.
                                   QPointer<SnippetsPage> self(this);
                                   QMetaObject::invokeMethod(
                                       this,
                                       [self, id] {
                                         if (self) self->pick(id);
                                       },
                                       Qt::QueuedConnection);
                                 });
      row->setObjectName(QString("snippet%1").arg(id));
      list_->add(row);
    }
    if (snippets_.empty()) {
      list_->add(new SettingsRow("No snippets yet",
                                 "Snippets are text you reuse while writing, like a thank-you or "
                                 "directions."));
    }
    editor_->setVisible(selected_.has_value());
  }

  PageContext c_;
  SettingsSection* list_;
  SettingsSection* editor_;
  QLineEdit* name_;
  RichTextEditor* body_;
  std::vector<client::SnippetInfo> snippets_;
  // The snippet whose text is in name_ and body_; empty when there is none to edit.
  std::optional<int64_t> selected_;
  platform::Task pending_;
};

}  // namespace

// The page classes are local to this file, so callers get a plain QWidget, which its parent
// deletes as usual in Qt.
QWidget* makeSectionsPage(const PageContext& c, QWidget* parent) {
  return new SectionsPage(c, parent);
}
QWidget* makeVipsPage(const PageContext& c, QWidget* parent) { return new VipsPage(c, parent); }
QWidget* makeSnippetsPage(const PageContext& c, QWidget* parent) {
  return new SnippetsPage(c, parent);
}

}  // namespace vorel::views
