// Attachment icons: the extension and MIME tables, and the SVG built from fixed templates.
#include "core/content/file_icon/file_icon.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/base/text/unicode.h"

namespace vorel::file_icon {

namespace {

// One known extension, in lower case and without its dot, because lookups compare it exactly with
// a lowered name.
struct ExtensionRow {
  std::string_view extension;
  Kind kind;
  std::string_view label;
};

// Labels go into the SVG unescaped, so a new one must hold no markup characters. The array size is
// written out and has to grow with the rows: a size larger than the list would leave rows with an
// empty extension and the first Kind.
constexpr std::array<ExtensionRow, 24> kExtensions{{
    {"pdf", Kind::Pdf, "PDF"},
    {"doc", Kind::Document, "DOC"},
    {"docx", Kind::Document, "DOC"},
    {"odt", Kind::Document, "ODT"},
    {"rtf", Kind::Document, "RTF"},
    {"pages", Kind::Document, "PAGES"},
    {"xls", Kind::Spreadsheet, "XLS"},
    {"xlsx", Kind::Spreadsheet, "XLS"},
    {"csv", Kind::Spreadsheet, "CSV"},
    {"ods", Kind::Spreadsheet, "ODS"},
    {"numbers", Kind::Spreadsheet, "NUM"},
    {"ppt", Kind::Presentation, "PPT"},
    {"pptx", Kind::Presentation, "PPT"},
    {"odp", Kind::Presentation, "ODP"},
    {"key", Kind::Presentation, "KEY"},
    {"ics", Kind::Calendar, "ICS"},
    {"ical", Kind::Calendar, "ICS"},
    {"vcs", Kind::Calendar, "VCS"},
    {"html", Kind::Web, "HTML"},
    {"htm", Kind::Web, "HTML"},
    {"txt", Kind::Text, "TXT"},
    {"log", Kind::Text, "LOG"},
    {"md", Kind::Text, "MD"},
    {"markdown", Kind::Text, "MD"},
}};

// Types lead to an extension and not to a Kind, so both ways of recognising a file end in the same
// row of kExtensions. An extension named here without a row there would make the type count as
// unknown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMimeTypes{{
    {"application/pdf", "pdf"},
    {"text/calendar", "ics"},
    {"text/html", "html"},
    {"text/markdown", "md"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
}};

std::optional<FileKind> by_extension(std::string_view extension) {
  for (const auto& row : kExtensions)
    if (row.extension == extension) return FileKind{row.kind, std::string(row.label)};
  return std::nullopt;
}

// The view returned points into the table's literals, so it outlives the local string. Empty means
// no match.
std::string_view extension_of_mime(std::string_view mime_type) {
  // Parameters are cut off first: "Text/Plain; charset=utf-8" becomes "text/plain". Without a ";"
  // find gives npos and the whole value is kept.
  const std::string essence =
      text::ascii_lower(text::trim(mime_type.substr(0, mime_type.find(';'))));
  for (const auto& [type, extension] : kMimeTypes)
    if (type == essence) return extension;
  return {};
}

// Plain range checks do not depend on the locale and take bytes above 0x7F, which are negative
// where char is signed.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Empty for Other, which svg() draws without a band and so does not ask about.
std::string_view band_colour(Kind kind) {
  switch (kind) {
    case Kind::Pdf:
      return "#d0675e";
    case Kind::Document:
      return "#6f8fd6";
    case Kind::Spreadsheet:
      return "#5fae7e";
    case Kind::Presentation:
      return "#d68a5a";
    case Kind::Calendar:
      return "#b07fd0";
    case Kind::Web:
      return "#5aa8c2";
    case Kind::Text:
      return "#9a9aa3";
    case Kind::Other:
      break;
  }
  return {};
}

// Only what a CSS colour is written with survives, so the colour cannot close the attribute.
std::string clean_colour(std::string_view colour) {
  std::string out;
  // For example, "red;x:url(y)" loses ";" and ":" and becomes "redxurl(y)". Quotes, "<", ">" and
  // "&" are not on the list.
  for (char c : colour) {
    if (is_ascii_alnum(c) || c == '#' || c == '(' || c == ')' || c == ',' || c == '.' || c == ' ' ||
        c == '%' || c == '-')
      out.push_back(c);
  }
  return out;
}

// Longer labels get smaller type to fit the page: "PDF" 5.6, "HTML" 4.6, "PAGES" 3.8. Bytes equal
// characters here because labels are ASCII.
std::string_view font_size(std::size_t label_bytes) {
  if (label_bytes < 4) return "5.6";
  if (label_bytes == 4) return "4.6";
  return "3.8";
}

}  // namespace

FileKind kind(std::string_view file_name, std::string_view mime_type) {
  // The last dot counts, so "archive.tar.gz" is a "gz". A name ending in its dot gives an empty
  // extension, which is handled like having none.
  const auto dot = file_name.rfind('.');
  const std::string extension =
      dot == std::string_view::npos ? std::string() : text::ascii_lower(file_name.substr(dot + 1));
  if (!extension.empty())
    if (auto hit = by_extension(extension)) return *hit;
  // Reached also by a name whose extension is unknown: "photo.jpg" sent as text/csv is drawn as a
  // CSV file.
  if (auto from_mime = extension_of_mime(mime_type); !from_mime.empty())
    if (auto hit = by_extension(from_mime)) return *hit;
  FileKind other;
  // svg() relies on this check to write the label unescaped. The limit of four keeps "json" and
  // drops "backup".
  const bool labelable = !extension.empty() && extension.size() <= 4 &&
                         std::all_of(extension.begin(), extension.end(), is_ascii_alnum);
  if (labelable) other.label = ascii_upper(extension);
  return other;
}

// SVG paints in document order, so the outline comes first, the band over it and the label last.
std::string svg(std::string_view file_name, std::string_view mime_type,
                std::string_view outline_colour) {
  const FileKind file = kind(file_name, mime_type);
  // Cleaned once, before its use as both strokes and, on an icon without a band, as the label's
  // fill.
  const std::string colour = clean_colour(outline_colour);
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"24\" "
      "viewBox=\"0 0 20 24\" aria-hidden=\"true\">";
  out += fmt::format(
      "<path d=\"M3 1.5h9.5L17.5 6.5V21a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 21V3A1.5 1.5 0 "
      "0 1 4 1.5Z\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.2\"/><path d=\"M12.5 "
      "1.5V6.5h5\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.2\"/>",
      colour, colour);
  const bool banded = file.kind != Kind::Other;
  if (banded)
    out +=
        fmt::format("<rect x=\"1.5\" y=\"12\" width=\"17\" height=\"7.5\" rx=\"1.5\" fill=\"{}\"/>",
                    band_colour(file.kind));
  // A file such as "file.backup" has neither band nor label and stays a bare page.
  if (!file.label.empty()) {
    // The label needs no escaping: it is from the table or ASCII letters and digits.
    out += fmt::format(
        "<text x=\"10\" y=\"17.9\" text-anchor=\"middle\" "
        "font-family=\"-apple-system,system-ui,sans-serif\" font-weight=\"700\" font-size=\"{}\" "
        "fill=\"{}\">{}</text>",
        font_size(file.label.size()), banded ? std::string("#121214") : colour, file.label);
  }
  out += "</svg>";
  return out;
}

}  // namespace vorel::file_icon
