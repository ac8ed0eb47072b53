// Dark-mode colour adaptation: a message's own light backgrounds and dark text get a dark
// counterpart of the same hue and saturation, so light appearance keeps the mail's colours exactly
// and dark appearance neither glares nor loses text. Used by the declaration filter (css.h) and by
// the renderer for presentational colour attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::render {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// A CSS colour as mail writes it: "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", rgb()/rgba() with
// numbers, or a named colour (including a few system colour names). Alpha is ignored; anything
// else (percentages, transparent, currentcolor) gives none.
std::optional<Rgb> parse_color(std::string_view text);

// The dark-appearance counterpart of a light background; none when the colour is dark enough.
std::optional<Rgb> dark_background(Rgb c);
// The dark-appearance counterpart of dark text; none when the colour is light enough.
std::optional<Rgb> dark_text(Rgb c);

// One trimmed CSS declaration, with a single-colour color, background or background-color value
// rewritten as light-dark(value, dark counterpart); any other declaration comes back unchanged.
std::string adapt_color(std::string_view declaration);

// Scoped dark-appearance rules for the bgcolor and font color attributes found in one message's
// sanitised HTML (attributes written as ` name="value"`), wrapped in a prefers-color-scheme
// media query; empty when no attribute needs one.
std::string dark_attribute_rules(std::string_view html, std::string_view scope);

}  // namespace vorel::render
