// The reader's style: the theme as CSS custom properties and the app's style sheet for the thread
// document. The program itself hands the sheet to the core, so it lives outside the engine.
#include <QRegularExpression>
#include <QString>

#include <cstdio>
#include <string>

#include "app/views/reader/reader_page.h"

namespace vorel::views {

namespace ReaderStyle {

// Writes the theme colours as custom property declarations on one line, separated by spaces,
// without a selector, so that themeCSS can wrap the same text in a plain :root rule for the light
// palette and in a conditional one for the dark. The sheet from appCss reads these values through
// var(), which keeps the sheet itself free of palette colours.
std::string variables(const app::ThemeTokens& tokens) {
  // The names are a contract with the sheet: "tx2" here is var(--tx2) there, so a renamed row must
  // be renamed in both places. They are plain literals because snprintf takes them as C strings.
  const std::pair<const char*, app::Color> rows[] = {
      {"bg", tokens.reader},   {"tx", tokens.text},   {"tx2", tokens.text2}, {"tx3", tokens.text3},
      {"line2", tokens.line2}, {"fill", tokens.fill}, {"acc", tokens.accent}};
  std::string out;
  for (const auto& [name, color] : rows) {
    // The longest row, "--line2:#rrggbb;", takes 16 characters and the terminator. A much longer
    // name would be cut by snprintf without any error, losing the closing semicolon.
    char declaration[32];
    // The mask drops whatever lies above the low 24 bits, and the padding keeps leading zeros:
    // 0xff00000f comes out as #00000f. Without the mask it would print eight digits, which CSS
    // reads as a colour with its alpha in the last two.
    std::snprintf(declaration, sizeof declaration, "--%s:#%06x;", name, color & 0xffffffu);
    if (!out.empty()) out += ' ';
    out += declaration;
  }
  return out;
}

// Builds both palettes as a page following the system would carry them, then lets resolveScheme
// settle the condition by the app's own mode. In dark mode the second block's condition becomes
// (min-width: 0px) and applies; in light mode it becomes a width no screen reaches, and the first
// block stands.
std::string themeCSS(const app::ThemePair& pair, app::ThemeMode mode) {
  // The dark block must come second: both rules have the same :root selector, so the later one
  // wins where its condition holds.
  const std::string both = ":root { " + variables(pair.light) +
                           " } @media (prefers-color-scheme: dark) { :root { " +
                           variables(pair.dark) + " } }";
  // color-scheme is stated apart from the palette because it governs what the browser draws by
  // itself, such as form controls and default colours.
  return resolveScheme(both, mode) +
         " :root { color-scheme: " + (mode == app::ThemeMode::dark ? "dark" : "light") + "; }";
}

// Answers each dark or light colour-scheme condition in the text for the given mode, leaving the
// rest of the query around it. Swapping in another media feature, rather than removing the
// condition, keeps "screen and (…)", "not" and comma lists valid with their meaning intact.
std::string resolveScheme(std::string_view head, app::ThemeMode mode) {
  // Static, so the pattern is compiled once. It takes the whole parenthesised condition, with
  // optional spaces, and captures only the value; other forms, such as one without a value, do not
  // match and stay as written.
  static const QRegularExpression condition(R"(\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\))",
                                            QRegularExpression::CaseInsensitiveOption);
  // The length is passed because a string_view need not end in a null character.
  const QString text = QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size()));
  // Text without the feature goes back byte for byte, untouched by the trip through QString, which
  // would replace malformed UTF-8.
  if (!text.contains("prefers-color-scheme", Qt::CaseInsensitive)) return std::string(head);
  const QString wanted = mode == app::ThemeMode::dark ? "dark" : "light";
  QString out;
  // Position in the source text up to which everything is already in the output. For "@media
  // (prefers-color-scheme: dark){…}" the match runs from 7 to 35: the first 7 characters are
  // copied, the replacement is added, and copying resumes at 35.
  qsizetype copied = 0;
  for (auto it = condition.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    out += text.mid(copied, match.capturedStart() - copied);
    // Always true, and never true on any screen.
    out += match.captured(1).compare(wanted, Qt::CaseInsensitive) == 0 ? "(min-width: 0px)"
                                                                       : "(min-width: 100000000px)";
    copied = match.capturedEnd();
  }
  // The rest after the last match, or the whole text when nothing matched.
  out += text.mid(copied);
  return out.toStdString();
}

// The sheet is the same for every theme and mode, so a palette change only needs new custom
// properties. The returned reference stays valid because the string is a function static.
const std::string& appCss() {
  // Some rules carry behaviour, not just looks. Images whose src starts with "x-remote:" stay
  // hidden until the body has the class vorel-images. A closed message shows its snippet; an open
  // one hides it but keeps its space, and reveals the recipient and signature lines. An element
  // marked vorel-sending is dimmed and ignores the pointer. The reader view also finds a card's
  // note link by the class vorel-rsvp-note, so renaming it here means changing linkSelector too.
  static const std::string css = R"css(
html{background:var(--bg);color:var(--tx)}
body{margin:0;padding:0 56px 48px;background:var(--bg);color:var(--tx);font:14px/22px system-ui,"Inter","Cantarell","Noto Sans","DejaVu Sans",sans-serif;-webkit-font-smoothing:antialiased;overflow-wrap:break-word}
a{color:var(--acc)}
::selection{background:var(--fill)}
::-webkit-scrollbar{width:12px;height:12px}
::-webkit-scrollbar-track{background:transparent}
::-webkit-scrollbar-thumb{background:var(--line2);border-radius:6px;border:3px solid var(--bg)}
::-webkit-scrollbar-thumb:hover{background:var(--tx3)}
details.vorel-message{border-top:1px solid var(--line2)}
details.vorel-message:last-of-type{border-bottom:1px solid var(--line2)}
details.vorel-message>summary{list-style:none;display:flex;flex-wrap:wrap;align-items:baseline;column-gap:8px;padding:11px 0;cursor:default;user-select:none;outline:none}
details.vorel-message:not([open])>summary{flex-wrap:nowrap;overflow:hidden}
details.vorel-message>summary::-webkit-details-marker{display:none}
details.vorel-message>summary:hover .vorel-from{color:var(--acc)}
.vorel-from{flex:0 1 auto;font-weight:600;color:var(--tx);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:40%;min-width:min(3.2em,40%)}
.vorel-vip{flex:none;font-size:10px;font-weight:600;letter-spacing:.3px;padding:0 5px;border-radius:4px;background:var(--fill);color:var(--tx2);line-height:16px;align-self:center}
.vorel-snippet{flex:1 1 0;min-width:2em;color:var(--tx3);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
details[open] .vorel-snippet{visibility:hidden}
.vorel-clip{flex:none;display:inline-flex;align-items:center;gap:3px;color:var(--tx3);font-size:11.5px;align-self:center}
.vorel-date{flex:0 0.001 auto;min-width:0;overflow:hidden;text-overflow:ellipsis;margin-left:auto;color:var(--tx3);font-size:12px;white-space:nowrap;font-variant-numeric:tabular-nums}
.vorel-to,.vorel-sigline{display:none;flex-basis:100%;color:var(--tx3);font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
details[open] .vorel-to,details[open] .vorel-sigline{display:block}
.vorel-sig{flex:none;display:inline-flex;align-items:center;gap:3px;font-size:11px;color:var(--tx2);border:1px solid var(--line2);border-radius:4px;padding:0 5px;line-height:16px;align-self:center}
@media (max-width:480px){body{padding-right:40px}details.vorel-message:not([open])>summary{column-gap:5px}.vorel-vip{padding:0 4px}.vorel-clip{gap:2px}.vorel-date{font-size:11.5px}}
.vorel-warn{color:var(--acc)}
.vorel-body{padding:2px 0 22px;color:var(--tx);line-height:22px}
.vorel-body img{max-width:100%;height:auto}
body:not(.vorel-images) .vorel-body img[src^="x-remote:"]{display:none!important}
.vorel-plain{white-space:normal}
.vorel-quote{color:var(--tx3)}
.vorel-body blockquote{margin:10px 0;padding:0 0 0 12px;border-left:2px solid var(--line2);color:var(--tx2)}
.vorel-body pre,.vorel-body code{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12px}
.vorel-body hr{border:0;border-top:1px solid var(--line2)}
.vorel-notice{margin:4px 0 12px;padding:8px 10px;border-radius:6px;background:var(--fill);color:var(--tx2)}
.vorel-files{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin:4px 0 16px}
a.vorel-file{display:inline-flex;align-items:center;gap:9px;max-width:260px;padding:7px 12px 7px 9px;border:1px solid var(--line2);border-radius:8px;background:var(--fill);color:var(--tx);text-decoration:none;line-height:1.3}
a.vorel-file:hover{border-color:var(--tx3)}
a.vorel-file svg{flex:none;color:var(--tx3)}
a.vorel-file span{display:flex;flex-direction:column;min-width:0}
a.vorel-file b{font-weight:500;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
a.vorel-file small{color:var(--tx3);font-size:11px}
a.vorel-save-all{margin-left:4px;color:var(--acc);font-size:12px;text-decoration:none}
a.vorel-save-all:hover{text-decoration:underline}
.vorel-invite{margin:4px 0 16px;padding:14px 16px;border:1px solid var(--line2);border-radius:10px;background:var(--fill);color:var(--tx)}
.vorel-invite-head{display:flex;align-items:center;gap:8px;margin-bottom:6px}
.vorel-invite-reply{display:flex;flex-wrap:wrap;align-items:baseline;gap:2px 8px}
.vorel-invite-reply>svg{align-self:center;flex:none;color:var(--tx3)}
.vorel-invite-label{display:inline-flex;align-items:center;gap:5px;color:var(--tx3);font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.4px}
.vorel-invite-title{font-size:15px;font-weight:600;line-height:1.3}
.vorel-invite-when{margin-top:2px;color:var(--tx2)}
.vorel-invite-elsewhere,.vorel-invite-was,.vorel-invite-hint,.vorel-invite-about{color:var(--tx3);font-size:12px}
.vorel-invite-facts,.vorel-invite-people{display:flex;flex-wrap:wrap;align-items:center;gap:6px 14px;margin-top:8px;color:var(--tx2);font-size:12px}
.vorel-invite-facts span,.vorel-invite-people{display:inline-flex;align-items:center;gap:5px}
.vorel-invite-note,.vorel-invite-free,.vorel-invite-answer{margin-top:6px;font-size:12px;color:var(--tx2)}
.vorel-strip{position:relative;margin:12px 0 4px;border-top:1px solid var(--line2);overflow:hidden}
.vorel-strip-hour{position:absolute;top:0;height:100%;border-left:1px solid var(--line2);color:var(--tx3);font-size:10px}
.vorel-strip-hour i{font-style:normal;padding-left:3px}
.vorel-strip-busy,.vorel-strip-this{position:absolute;height:18px;padding:0 6px;border-radius:4px;font-size:11px;line-height:18px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;box-sizing:border-box}
.vorel-strip-busy{background:var(--bg);color:var(--tx2);border:1px solid var(--line2)}
.vorel-strip-this{background:var(--acc);color:var(--bg)}
.vorel-invite-actions{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin-top:12px}
.vorel-rsvp{display:inline-flex;gap:6px}
.vorel-invite-actions a{display:inline-flex;align-items:center;gap:5px;padding:4px 10px;border:1px solid var(--line2);border-radius:6px;background:var(--bg);color:var(--tx);text-decoration:none;font-size:12px}
.vorel-invite-actions a:hover{border-color:var(--tx3)}
.vorel-invite-actions a.vorel-chosen{background:var(--acc);border-color:var(--acc);color:var(--bg)}
.vorel-invite-actions kbd{font:500 10px system-ui,sans-serif;color:var(--tx3);border:1px solid var(--line2);border-radius:3px;padding:0 3px}
.vorel-invite-actions a.vorel-chosen kbd{color:inherit;border-color:currentColor}
.vorel-rsvp a svg{display:none}
.vorel-rsvp a.vorel-chosen svg{display:inline}
.vorel-rsvp-options{display:flex;flex-wrap:wrap;align-items:center;gap:4px 14px;margin-top:10px;font-size:12px;color:var(--tx3)}
.vorel-rsvp-options a{border:0;background:none;padding:0;color:var(--tx3);text-decoration-color:var(--line);text-underline-offset:2px}
.vorel-rsvp-options a:hover{color:var(--tx)}
.vorel-rsvp-options a.vorel-on{color:var(--acc)}
.vorel-rsvp-note{max-width:16em;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.vorel-rsvp-options svg{margin-right:4px;vertical-align:-1px}
.vorel-rsvp-options kbd{display:inline-block;margin-left:5px;font:500 10px system-ui,sans-serif;line-height:13px;color:var(--tx3);border:1px solid var(--line2);border-radius:3px;padding:0 3px}
.vorel-rsvp-quiet .vorel-tick{display:none}
.vorel-rsvp-quiet.vorel-on .vorel-tick{display:inline}
.vorel-sending{opacity:.6;pointer-events:none}
)css";
  return css;
}

}  // namespace ReaderStyle

}  // namespace vorel::views
