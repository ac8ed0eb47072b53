// The editable line of compose's To, Cc and Bcc rows. It edits the recipients as one
// comma-separated text, as typed, and while it has the focus it shows the core's suggestions for
// the entry being typed: arrow keys move, Return or Tab take one, Escape hides them, a click
// takes one and a row's × asks the core to stop suggesting that address.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLineEdit;

namespace vorel::views {

// Recipient texts cut where the core's address parser cuts them: at commas that are not inside
// double quotes, angle brackets or parentheses.
namespace recipients {

// The entries of a text, untrimmed, empty ones kept; a text without separators is one entry.
std::vector<std::string> entries(std::string_view text);
// The entry being typed: the last one, trimmed of spaces and tabs.
std::string typed(std::string_view text);
// One entry for a person: the bare address, or the name (quoted when it holds a character
// that means something in an address list) and the address in angle brackets.
std::string entry(const client::PersonInfo& person);
// The text after taking `person` for the entry being typed: earlier entries trimmed, empty ones
// dropped, joined with ", ", the person's entry and a closing ", ".
std::string accepted(std::string_view text, const client::PersonInfo& person);
// A pasted list as entries the core reads: line breaks (a column copied from a spreadsheet) and
// semicolons (the separator of some mail programs, after which the core's parser would drop
// every address) become ", "; a group's closing semicolon stays; empty entries go.
std::string pasted(std::string_view text);

}  // namespace recipients

class SuggestionList;

class RecipientField : public QWidget {
  Q_OBJECT

 public:
  // Which of the draft's fields this line edits; the others, as they stand in the draft, tell
  // the core which addresses are already taken.
  enum class Slot { to, cc, bcc };

  RecipientField(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~RecipientField() override;

  // The whole text, as the draft's `to`, `cc` or `bcc` holds it. Setting it does not emit
  // `changed`.
  QString text() const;
  void setText(const QString& text);
  void setSlot(Slot slot) { slot_ = slot; }

  QLineEdit* edit() const { return edit_; }

  // Suggestions for the entry being typed, fetched again from the core.
  void refresh();
  // Moves the selection by `step` (+1 or -1), round the list; false when no list shows.
  bool move(int step);
  // Takes the selected suggestion; false when no list shows or nothing is selected.
  bool take();
  // Writes `person` into the text as a finished entry.
  void accept(const client::PersonInfo& person);
  // Asks the core to stop suggesting `address` and fetches the list again.
  void forget(const std::string& address);

  const std::vector<client::PersonInfo>& suggestions() const { return suggestions_; }
  int selected() const { return selected_; }
  bool dismissed() const { return dismissed_; }
  // Whether the suggestion list shows: the field has the focus, Escape has not hidden it and the
  // core proposed someone. The keys it takes are Up, Down, Return, Tab and Escape.
  bool listVisible() const;
  // The list's widget, in the window above the field; null before it first shows.
  SuggestionList* list() const { return list_; }

 Q_SIGNALS:
  // The user changed the text: typed, pasted, or took a suggestion.
  void changed(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handleKey(int key);
  void edited(const QString& text);
  void setActive(bool active);
  std::string recipientsText() const;
  void showList();
  void placeList();
  void restyle();

  app::AppModel& model_;
  app::ThemeStore& theme_;
  QLineEdit* edit_;
  QPointer<SuggestionList> list_;
  Slot slot_ = Slot::to;
  bool active_ = false;
  std::vector<client::PersonInfo> suggestions_;
  int selected_ = 0;
  bool dismissed_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

// The drop-down list: a raised panel of one row per suggestion, the selected one filled, the
// hovered one highlighted, each with a × while hovered or selected. It takes no focus, so a
// click leaves the focus in the field.
class SuggestionList : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kWidth = 380;
  static constexpr double kRowHeight = 30;
  static constexpr double kInset = 5;
  // Room around the panel for its shadow.
  static constexpr int kShadowSide = 16;
  static constexpr int kShadowTop = 8;
  static constexpr int kShadowBottom = 24;

  SuggestionList(RecipientField& field, const app::ThemeStore& theme, QWidget* parent);

  // Where row `index` and its × lie, in this widget's coordinates.
  QRectF rowRect(int index) const;
  QRectF forgetRect(int index) const;
  int hovered() const { return hovered_; }
  void resetHover() { hovered_ = -1; }
  void fit();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int rowAt(QPointF point) const;
  bool showsForget(int index) const;

  RecipientField& field_;
  const app::ThemeStore& theme_;
  int hovered_ = -1;
};

}  // namespace vorel::views
