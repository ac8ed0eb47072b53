// Compose (this folder): the compose view with its recipient fields and rich text editor.
//
// The compose view: where a message is written, in place of the reader while AppModel::compose
// holds a draft. Its header carries the title, the toolbar and the Send button; below come the
// From, To, Cc, Bcc and Subject rows, the scheduled-send and reminder lines, the body and the
// attachment chips. Every edit goes straight into the model's draft, which saves it 3 s later.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/ai/writer.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "bridge-client/records.h"
#include "platform/observe/observe.h"

class QAbstractButton;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace vorel::views {

class RecipientField;
class RichTextEditor;
class WriteBar;

class ComposeView : public QWidget {
 public:
  // The view's fields, in their order; `ai` is the writing bar's instruction, which comes with
  // the AI work.
  enum class Field { to, cc, bcc, subject, body, ai };

  ComposeView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~ComposeView() override;

  // The body editor of the compose view that exists now, or none: the palette's snippets go
  // into it.
  static RichTextEditor* messageBody();

  // Chooses files to attach (absolute paths; none when cancelled). The desktop's open dialog
  // unless a test sets another.
  using FileChooser = std::function<std::vector<std::string>(QWidget* parent)>;
  void setFileChooser(FileChooser chooser) { chooseFiles_ = std::move(chooser); }

  // The toolbar's actions, also reached by their chords.
  void attach();
  void writeWithAI();
  void send();
  void escape();
  // Closes the writing bar: stops its request, gives the body the keyboard and saves soon.
  void closeWriter();
  WriteBar* writeBar() const { return writeBar_; }

  // What tests look at.
  RecipientField* recipientField(Field field) const;
  QLineEdit* subjectField() const { return subject_; }
  RichTextEditor* bodyEditor() const { return body_; }
  QLabel* titleLabel() const { return title_; }
  QComboBox* senderPicker() const { return sender_; }
  QWidget* senderRow() const { return fromRow_; }
  QWidget* ccRows() const { return ccRow_; }
  QWidget* scheduleLine() const { return scheduleLine_; }
  QWidget* reminderLine() const { return reminderLine_; }
  // Says why the message cannot go as it stands (no account that can send), with a way to add one.
  QWidget* cannotSendLine() const { return cannotSendLine_; }
  QLabel* cannotSendText() const { return cannotSendText_; }
  QLabel* scheduleText() const { return scheduleText_; }
  QAbstractButton* scheduleDismiss() const { return scheduleDismiss_; }
  QAbstractButton* ccButton() const { return ccButton_; }
  QAbstractButton* sendButton() const { return send_; }
  // The toolbar button with this title (its tooltip), or none.
  QAbstractButton* toolbarButton(const QString& title) const;
  // The attachment chips in draft order.
  std::vector<QWidget*> chips() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The rich-text body and the recipient fields with their suggestions.
  RichTextEditor* makeBodyEditor();
  RecipientField* makeRecipientField(Field kind);

  QWidget* makeHeader();
  QWidget* makeFields();
  QWidget* makeRow(const QString& label, QWidget* content, QWidget* parent);
  QWidget* makeNoteLine(const char* symbol, QLabel*& text, QAbstractButton*& dismiss,
                        const QString& tooltip, QWidget* parent);

  // The draft as shown: the open one, or a blank one.
  client::ComposeData draft() const;
  // Writes an edit through the model; nothing when it changes nothing or no draft is open.
  void edit(const std::function<void(client::ComposeData&)>& change);

  void refresh();
  void refreshSenders();
  void refreshNotes();
  void refreshChips();
  void restyle();
  void fitToolbar();
  // What a view does as a draft opens in it: warm the suggestions, show Cc and Bcc when they
  // hold something, and put the focus in To or the body.
  void appear();
  void takeFocus();
  void setShowCc(bool shows);

  bool chord(QKeyEvent& event);

  app::AppModel& model_;
  app::ThemeStore& theme_;
  FileChooser chooseFiles_;

  QLabel* title_ = nullptr;
  std::vector<QAbstractButton*> toolbar_;
  QAbstractButton* send_ = nullptr;
  QWidget* fields_ = nullptr;
  QWidget* fromRow_ = nullptr;
  QComboBox* sender_ = nullptr;
  RecipientField* to_ = nullptr;
  RecipientField* cc_ = nullptr;
  RecipientField* bcc_ = nullptr;
  QAbstractButton* ccButton_ = nullptr;
  QWidget* ccRow_ = nullptr;
  QWidget* bccRow_ = nullptr;
  QLineEdit* subject_ = nullptr;
  QWidget* scheduleLine_ = nullptr;
  QLabel* scheduleText_ = nullptr;
  QAbstractButton* scheduleDismiss_ = nullptr;
  QWidget* reminderLine_ = nullptr;
  QWidget* cannotSendLine_ = nullptr;
  QLabel* cannotSendText_ = nullptr;
  QLabel* reminderText_ = nullptr;
  QAbstractButton* reminderDismiss_ = nullptr;
  RichTextEditor* body_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QWidget* chipBox_ = nullptr;
  QHBoxLayout* chipRow_ = nullptr;
  std::vector<QWidget*> chips_;

  std::vector<int64_t> senderIds_;
  std::vector<client::ComposeFile> shownFiles_;
  bool wasOpen_ = false;
  bool showCc_ = false;
  std::optional<Field> pendingFocus_;
  std::vector<platform::Signal::Connection> connections_;

  // The AI writer and its bar, from Ctrl+J until the bar closes.
  void dropWriter();
  QVBoxLayout* writerSlot_ = nullptr;
  std::shared_ptr<app::AIWriter> writer_;
  WriteBar* writeBar_ = nullptr;
  platform::Signal::Connection writerWatch_;
};

// Puts styled runs into the open compose view's body in place of its selection and gives the
// body the keyboard; the body writes itself back into the draft. Nothing happens when no compose
// view exists. The command palette's snippets come in through here.
void insertIntoMessageBody(const std::vector<client::TextSpan>& spans);

// A colour as "#rrggbb", two lower-case hex digits per component: the outline the core draws a
// file icon with.
std::string fileIconHex(const QColor& color);

}  // namespace vorel::views
