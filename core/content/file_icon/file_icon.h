// The small document icon drawn beside an attachment: a page outline with a folded corner and,
// for known file types, a coloured band with a short label. The icon is SVG text built from fixed
// pieces; nothing taken from the file name goes into it but letters and digits.
#pragma once

#include <string>
#include <string_view>

namespace vorel::file_icon {

enum class Kind { Pdf, Document, Spreadsheet, Presentation, Calendar, Web, Text, Other };

// What an attachment is drawn as. The label may be empty.
struct FileKind {
  Kind kind = Kind::Other;
  std::string label;

  bool operator==(const FileKind&) const = default;
};

// The kind and label of a file, from its extension first and its MIME type second. An unknown
// file is Other, labelled with its extension in capitals when that is 1 to 4 ASCII letters or
// digits.
FileKind kind(std::string_view file_name, std::string_view mime_type);

// The icon as an <svg> element, 20 by 24. The outline colour is cut down to the characters a CSS
// colour needs (letters, digits, "#", "(", ")", ",", ".", blank, "%" and "-"); the rest are
// dropped.
std::string svg(std::string_view file_name, std::string_view mime_type,
                std::string_view outline_colour);

}  // namespace vorel::file_icon
