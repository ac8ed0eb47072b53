// The card scripts and their arguments.
#include "app/views/reader/card_scripts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace vorel::views {

namespace {

// A link of the answer options reaches down to the bottom of their row, so that a panel
// placed below it covers none of the links the row wrapped onto its next line, and up to the
// top of the card's answer buttons just above, so that a panel placed above covers none of them.
constexpr const char* kFrame =
    "const el = document.querySelector(`[data-rsvp=\"${id}\"] ${selector}`);\n"
    "if (!el) return null;\n"
    "const r = el.getBoundingClientRect();\n"
    "const row = el.closest(\".vorel-rsvp-options\");\n"
    "const bottom = row ? Math.max(r.bottom, row.getBoundingClientRect().bottom) : r.bottom;\n"
    "const card = row ? row.closest(\"[data-rsvp]\") : null;\n"
    "const answers = card ? card.querySelector(\".vorel-invite-actions\") : null;\n"
    "const top = answers ? Math.min(r.top, answers.getBoundingClientRect().top) : r.top;\n"
    "return [r.left, top, r.width, bottom - top];";

// Does nothing when the page holds no card with this id. `on` goes to toggle as its second
// argument, which sets the class instead of flipping it, so repeating a call changes nothing.
constexpr const char* kSending =
    "const card = document.querySelector(`[data-rsvp=\"${id}\"]`);\n"
    "if (card) card.classList.toggle(\"vorel-sending\", on);";

// The sentence of a failed calendar change, under the card's actions, as text; none takes it away.
constexpr const char* kFailed =
    "const card = document.querySelector(`[data-rsvp=\"${id}\"]`);\n"
    "if (!card) return;\n"
    "let note = card.querySelector(\".vorel-card-failed\");\n"
    "if (!text) { if (note) note.remove(); return; }\n"
    "if (!note) {\n"
    "  note = document.createElement(\"p\");\n"
    "  note.className = \"vorel-card-failed\";\n"
    "  note.setAttribute(\"role\", \"alert\");\n"
    "  note.style.cssText = \"margin:10px 0 0;font-size:12px;line-height:17px;color:var(--tx2)\";\n"
    "  const actions = card.querySelector(\".vorel-invite-actions\");\n"
    "  if (actions) actions.after(note); else card.append(note);\n"
    "}\n"
    "note.textContent = text;";

// Redraws the whole card from the arguments, so it can run again after each change without knowing
// what the card showed before. The button whose data-answer equals `chosen` is pressed and takes
// its data-done text; the others go back to data-label. The quiet, note and scope links are looked
// up one by one, as a card may lack them. The note is written through textContent and title, so
// markup in it stays text. With `only` set and the day "Thu 5 Nov" the scope link reads "Only Thu
// 5 Nov".
constexpr const char* kReflect =
    "const card = document.querySelector(`[data-rsvp=\"${id}\"]`);\n"
    "if (!card) return;\n"
    "card.classList.toggle(\"vorel-sending\", sending);\n"
    "for (const b of card.querySelectorAll(\".vorel-rsvp a\")) {\n"
    "  const on = b.dataset.answer === chosen;\n"
    "  b.classList.toggle(\"vorel-chosen\", on);\n"
    "  b.setAttribute(\"aria-pressed\", on);\n"
    "  b.querySelector(\"span\").textContent = on ? b.dataset.done : b.dataset.label;\n"
    "}\n"
    "const quietLink = card.querySelector(\".vorel-rsvp-quiet\");\n"
    "if (quietLink) quietLink.classList.toggle(\"vorel-on\", quiet);\n"
    "const noteLink = card.querySelector(\".vorel-rsvp-note\");\n"
    "if (noteLink) {\n"
    "  noteLink.textContent = note ? \"Note: \" + note : \"Add a note\";\n"
    "  if (note) noteLink.title = \"Note: \" + note; else noteLink.removeAttribute(\"title\");\n"
    "  noteLink.classList.toggle(\"vorel-on\", !!note);\n"
    "}\n"
    "const scope = card.querySelector(\".vorel-rsvp-scope\");\n"
    "if (scope) {\n"
    "  scope.querySelector(\"span\").textContent = only ? \"Only \" + day : \"Whole series\";\n"
    "  scope.classList.toggle(\"vorel-on\", only);\n"
    "}";

// Spaces and line breaks at both ends go, so a note made of nothing else counts as no note and its
// link offers "Add a note".
QString trimmed(const std::string& text) { return QString::fromStdString(text).trimmed(); }

}  // namespace

// Values are paired with parameters by position, so `args` has to name what the body uses, in
// either order. Sending for message 9 with false becomes (function(id, on) { ...
// })(...["9",false]). Only the values are escaped, by the JSON writer; the body and the names
// enter the script as they stand and must stay fixed text from this code.
QString cardCall(const QString& body, const std::vector<std::pair<QString, QVariant>>& args) {
  QStringList names;
  QJsonArray values;
  for (const auto& [name, value] : args) {
    names << name;
    values.append(QJsonValue::fromVariant(value));
  }
  // The values go in as one JSON array, spread into the parameters.
  return "(function(" + names.join(", ") + ") {\n" + body + "\n})(..." +
         QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact)) + ")";
}

// `selector` is looked up inside the message's card and must be valid CSS, or querySelector
// throws. The id travels as a string because a JavaScript number is exact for whole numbers only
// up to 2^53, while a string keeps each digit of a 64-bit id.
QString frameScript(int64_t message, const QString& selector) {
  return cardCall(kFrame, {{"id", QString::number(message)}, {"selector", selector}});
}

// The script answers null when the element is not on the page; that is no list, so it ends here as
// no rectangle.
std::optional<QRectF> frameOf(const QVariant& answer) {
  if (answer.typeId() != QMetaType::QVariantList) return std::nullopt;
  const QVariantList list = answer.toList();
  if (list.size() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = list[i].toDouble(&ok);
    if (!ok || !list[i].canConvert<double>() || list[i].typeId() == QMetaType::QString)
      return std::nullopt;
  }
  return QRectF(v[0], v[1], v[2], v[3]);
}

QString sendingScript(int64_t message, bool on) {
  return cardCall(kSending, {{"id", QString::number(message)}, {"on", on}});
}

// A second failure finds the paragraph of the first by its class and rewrites it, so a card
// carries one such sentence at a time.
QString failedScript(int64_t message, const std::string& text) {
  return cardCall(kFailed,
                  {{"id", QString::number(message)}, {"text", QString::fromStdString(text)}});
}

// `day` matters to the script only while the choice is for one occurrence. A missing answer or day
// goes in as an empty string, so the argument list keeps its length and order.
QString reflectScript(int64_t message, std::optional<client::InvitationAnswer> chosen, bool sending,
                      const app::AnswerChoices& choices, const std::optional<std::string>& day) {
  return cardCall(
      kReflect,
      {{"id", QString::number(message)},
       {"chosen", chosen ? QString::fromUtf8(app::answerName(*chosen).data(),
                                             static_cast<int>(app::answerName(*chosen).size()))
                         : QString()},
       {"sending", sending},
       {"quiet", choices.quiet},
       {"note", trimmed(choices.note)},
       {"only", choices.occurrenceOnly},
       {"day", day ? QString::fromStdString(*day) : QString()}});
}

}  // namespace vorel::views
