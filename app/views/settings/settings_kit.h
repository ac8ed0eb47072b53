// The settings window (this folder): the window with its searchable sidebar, and its pages.
//
// The layout kit every page is built from, so that all pages share one look: a centred column of
// titled sections, each a rounded card of rows split by hairlines, each row a title with an
// optional line of detail and its control at the right; option cards, switches, the field, menu
// and editor styles, and the save bar of the pages that save explicitly. Colours come from the
// theme; settingsStyleSheet() is applied to the window and again on every theme change.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/state/theme/theme_store.h"

class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace vorel::views {

class Spinner;

// The style sheet of the settings window in the theme's colours now.
QString settingsStyleSheet(const app::ThemeStore& theme);

// How a line of detail is coloured: the usual faint text, a warning in orange, a failure in red.
enum class Tone { normal, warning, failure };
// Marks a label's tone and redraws it.
void setTone(QLabel* label, Tone tone);

// A stand-in glyph from the desktop font for a symbol name ("gearshape").
QString symbolGlyph(const QString& name);

// The page container: a scrolling column, at most 680 wide and centred, of sections 30 apart.
class SettingsScroll : public QScrollArea {
 public:
  explicit SettingsScroll(QWidget* parent = nullptr);
  // A page that is only a scroll: `page` gets a layout holding a new one, which is returned.
  static SettingsScroll* fill(QWidget* page);
  QVBoxLayout* column() const { return column_; }
  void add(QWidget* section);

 private:
  QVBoxLayout* column_;
};

class SettingsCard;

// A titled group: the title line (with an accessory at its end), a card, and an optional footer.
class SettingsSection : public QWidget {
 public:
  SettingsSection(const app::ThemeStore& theme, const QString& title,
                  std::optional<QString> footer = std::nullopt, QWidget* accessory = nullptr,
                  QWidget* parent = nullptr);
  SettingsCard* card() const { return card_; }
  void add(QWidget* row);
  QLabel* footerLabel() const { return footer_; }
  QLabel* titleLabel() const { return title_; }

 private:
  QLabel* title_;
  SettingsCard* card_;
  QLabel* footer_ = nullptr;
};

// The rounded card of rows, with a hairline above every shown row but the first.
class SettingsCard : public QWidget {
 public:
  SettingsCard(const app::ThemeStore& theme, QWidget* parent = nullptr);
  void add(QWidget* row);
  // Removes and deletes every row.
  void clear();
  QVBoxLayout* rows() const { return rows_; }
  // How many separators the card draws now.
  int separators() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  QVBoxLayout* rows_;
};

// One row: title, optional detail, control at the right; at least 48 high.
class SettingsRow : public QWidget {
 public:
  SettingsRow(const QString& title, std::optional<QString> detail = std::nullopt,
              QWidget* control = nullptr, QWidget* parent = nullptr);
  void setDetail(std::optional<QString> detail, Tone tone = Tone::normal);
  void setTitle(const QString& title);
  // Cuts a title too long for the row, with the whole of it in the tooltip: for names that come
  // from outside, such as an agent's.
  void elideTitle();
  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QWidget* control() const { return control_; }

 private:
  QLabel* title_;
  QLabel* detail_;
  QWidget* control_;
};

// A label on one line that drops characters from its middle when narrow (or where
// setElideMode says); Copy takes it whole.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  const QString& fullText() const { return full_; }
  void setFullText(const QString& text);
  void setElideMode(Qt::TextElideMode mode);
  // As wide as the whole text: a layout gives a label its hint, so a hint of the cut text kept
  // a reused label as narrow as its first text.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void elide();
  QString full_;
  Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

// A read-only row: the title and its value.
class SettingsValueRow : public SettingsRow {
 public:
  SettingsValueRow(const QString& title, const QString& value, QWidget* parent = nullptr);
  ElidedLabel* value() const { return value_; }

 private:
  ElidedLabel* value_;
};

// A free-form card row with the insets of a row.
class SettingsBlock : public QWidget {
 public:
  explicit SettingsBlock(QWidget* content = nullptr, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }

 private:
  QVBoxLayout* content_;
};

// One selectable option: a symbol, a title and a detail on a rounded card.
class ChoiceCard : public QAbstractButton {
  Q_OBJECT

 public:
  ChoiceCard(const app::ThemeStore& theme, const QString& title, const QString& detail,
             const QString& icon, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  const QString& detail() const { return detail_; }
  QSize sizeHint() const override;
  // The title and the detail as drawn at the card's width, cut with an ellipsis where they must.
  QString shownTitle() const;
  QString shownDetail() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  QString detail_, icon_;
  bool selected_ = false;
};

// An on/off switch drawn as a small pill, tinted with the accent colour when on.
class SettingsSwitch : public QAbstractButton {
 public:
  SettingsSwitch(const app::ThemeStore& theme, const QString& name, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {34, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

// A check box in the kit's look: a small rounded box, filled with the accent and ticked when on.
class SettingsCheck : public QCheckBox {
 public:
  SettingsCheck(const app::ThemeStore& theme, const QString& title, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

// Runs `rebuild`, which replaces rows of `page`, and gives the keyboard back to the control of the
// same name in the new rows when one of the old ones had it.
void rebuildKeepingFocus(QWidget* page, const std::function<void()>& rebuild);

// Lays `rows` into `card` in this order, touching its layout only where the order changed.
void arrangeRows(SettingsCard* card, const std::vector<QWidget*>& rows);
// Lets go of a row of `page`: hidden at once and deleted later. The focus it held rests on the
// page, never on the next control, where a Space would act on something the person never chose.
void letGoOfRow(QWidget* page, QWidget* row);

// One row per key in a card, kept across reloads: a key that stays keeps its widget, with its
// edits, cursor and focus; a new key gets a row from `make`; a key that goes lets go of its row.
template <typename Row>
class KeyedRows {
 public:
  KeyedRows(QWidget* page, SettingsCard* card) : page_(page), card_(card) {}

  Row* find(int64_t key) const {
    auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second.data();
  }

  // The card shows a row for each of `keys` in this order, then `after` (such as an empty
  // state's row). A row deleted elsewhere since (with its card, say) is made again.
  void set(const std::vector<int64_t>& keys, const std::function<Row*(int64_t)>& make,
           const std::vector<QWidget*>& after = {}) {
    std::vector<QWidget*> order;
    std::set<int64_t> listed;
    for (int64_t key : keys) {
      if (!listed.insert(key).second) continue;
      QPointer<Row>& row = rows_[key];
      if (!row) row = make(key);
      order.push_back(row.data());
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second) letGoOfRow(page_, it->second.data());
      it = rows_.erase(it);
    }
    order.insert(order.end(), after.begin(), after.end());
    arrangeRows(card_, order);
  }
  // Lets go of one row alone; the others stay as they are.
  void remove(int64_t key) {
    auto found = rows_.find(key);
    if (found == rows_.end()) return;
    if (found->second) letGoOfRow(page_, found->second.data());
    rows_.erase(found);
  }

 private:
  QWidget* page_;
  SettingsCard* card_;
  // Guarded: a row goes by deleteLater, and with its card, outside this map's sight.
  std::map<int64_t, QPointer<Row>> rows_;
};

// A transparent image of `width` by `height` drawn at twice the pixels, for the small colour
// swatches of menus.
QPixmap swatchCanvas(int width, int height);

// The control styles.
void settingsField(QLineEdit* field, std::optional<int> width = std::nullopt, bool mono = false);
void settingsMenu(QComboBox* menu);
void settingsEditor(QTextEdit* editor, int height);
// A button in the kit's look; `primary` tints it with the accent.
QPushButton* settingsButton(const QString& title, QWidget* parent = nullptr, bool primary = false);

// The strip at the foot of a page that saves explicitly: its status, "Revert" and "Save"
// (Return). The page decides when it shows and what it says.
class SaveBar : public QWidget {
 public:
  SaveBar(const app::ThemeStore& theme, std::function<void()> revert, std::function<void()> save,
          QWidget* parent = nullptr);
  void set(std::optional<QString> message, bool failed, bool working, const QString& workingText);
  QLabel* status() const { return status_; }
  QPushButton* revertButton() const { return revert_; }
  QPushButton* saveButton() const { return save_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  Spinner* spinner_;
  QLabel* status_;
  QPushButton* revert_;
  QPushButton* save_;
};

}  // namespace vorel::views
