// Dark-mode colour adaptation: colour parsing, the lightness flip in HSL, and the two places the
// adapted colours go (CSS declarations and presentational attributes).
#include "core/content/render/dark.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "core/base/text/escapes.h"
#include "core/base/text/unicode.h"

namespace vorel::render {

namespace {

// The colour is packed as 0xRRGGBB. Names must be in lower case, because lookup_name compares them
// exactly with text that parse_color has already lowered.
struct Named {
  std::string_view name;
  uint32_t rgb;
};

// The CSS named colours, sorted by name for binary search, plus the system colour names mail
// written by older clients still uses.
constexpr auto kNamed = std::to_array<Named>({
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
});
// Catches a row lost or added by mistake. It does not check the order, which the binary search in
// lookup_name depends on.
static_assert(kNamed.size() == 148);

// Searched from front to back after kNamed, so the order is free here. The values are fixed
// colours and do not follow the reader's system theme.
constexpr auto kSystem = std::to_array<Named>({
    {"window", 0xffffff},
    {"windowtext", 0x000000},
    {"buttontext", 0x000000},
    {"buttonface", 0xf0f0f0},
    {"canvas", 0xffffff},
    {"canvastext", 0x000000},
});

// Each cast keeps the low eight bits: 0xff8c00 shifted by 16 gives 0xff, by 8 gives 0xff8c and so
// 0x8c, and unshifted gives 0x00.
Rgb from_u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Takes the digits without the "#". One character that is not a hex digit rejects the whole
// colour.
std::optional<Rgb> parse_hex(std::string_view digits) {
  std::array<int, 8> v{};
  // Must come before the loop, which writes one array entry for each digit.
  if (digits.size() > v.size()) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    v[i] = text::hex_value(digits[i]);
    if (v[i] < 0) return std::nullopt;
  }
  auto channel = [](int x) { return static_cast<uint8_t>(x); };
  switch (digits.size()) {
    case 3:
    case 4:
      // Multiplying by 17 doubles a digit, as the short form means: "a" is 10 and becomes 170, or
      // 0xaa. A fourth digit, the alpha, has been checked for validity but is otherwise ignored,
      // as are the last two of eight.
      return Rgb{channel(v[0] * 17), channel(v[1] * 17), channel(v[2] * 17)};
    case 6:
    case 8:
      return Rgb{channel(v[0] * 16 + v[1]), channel(v[2] * 16 + v[3]), channel(v[4] * 16 + v[5])};
    default:
      return std::nullopt;
  }
}

// One rgb() argument: a decimal number, clamped to 0..255 and truncated. A NaN counts as 0.
std::optional<uint8_t> parse_channel(std::string_view piece) {
  // std::from_chars does not accept a leading plus sign, though CSS does.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  float f = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), f);
  // The number has to fill the whole piece, so "50%" or "12px" makes the colour unreadable instead
  // of being taken as 50 or 12.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  // std::from_chars reads "nan" as a number, clamp would pass it through, and converting it to an
  // integer is undefined.
  if (std::isnan(f)) return uint8_t{0};
  return static_cast<uint8_t>(std::clamp(f, 0.0f, 255.0f));
}

// Splits at commas, spaces and slashes alike, so "255, 0, 0" and "255 0 0" read the same. It stops
// after three channels, so an alpha value is neither used nor checked.
std::optional<Rgb> parse_rgb_function(std::string_view args) {
  std::array<uint8_t, 3> ch{};
  std::size_t n = 0;
  std::size_t start = 0;
  // The index runs one past the last character so that the final piece, which has no separator
  // after it, is read as well.
  for (std::size_t i = 0; i <= args.size() && n < 3; ++i) {
    if (i < args.size() && args[i] != ',' && args[i] != ' ' && args[i] != '/') continue;
    std::string_view piece = args.substr(start, i - start);
    start = i + 1;
    // A comma followed by a space leaves an empty piece between them, which is not a channel.
    if (piece.empty()) continue;
    auto c = parse_channel(piece);
    if (!c) return std::nullopt;
    ch[n++] = *c;
  }
  if (n < 3) return std::nullopt;
  return Rgb{ch[0], ch[1], ch[2]};
}

std::optional<Rgb> lookup_name(std::string_view name) {
  auto it = std::lower_bound(kNamed.begin(), kNamed.end(), name,
                             [](const Named& n, std::string_view v) { return n.name < v; });
  // lower_bound gives the first name not less than the one sought, which may be a different one:
  // "graz" lands on "green". Hence the test for equality.
  if (it != kNamed.end() && it->name == name) return from_u32(it->rgb);
  for (const Named& s : kSystem) {
    if (s.name == name) return from_u32(s.rgb);
  }
  return std::nullopt;
}

// Undoes the sRGB gamma curve for a channel in 0..1, with the straight part near black.
float linear(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }

// The relative luminance of WCAG, from 0 for black to 1 for white, as the weights add up to 1. It
// decides whether a colour needs adapting, since HSL lightness rates pure blue and pure yellow
// alike although yellow looks far brighter.
float luminance(Rgb c) {
  return 0.2126f * linear(c.r / 255.0f) + 0.7152f * linear(c.g / 255.0f) +
         0.0722f * linear(c.b / 255.0f);
}

// The hue is in degrees, the saturation and lightness in 0..1. Greys keep the zero hue and
// saturation set here.
struct Hsl {
  float h = 0;
  float s = 0;
  float l = 0;
};

// A remainder that is never negative, as the hue arithmetic needs.
float positive_mod(float a, float m) {
  // std::fmod keeps the sign of its first argument, so -1 modulo 6 stays -1 and has to be moved up
  // to 5.
  float r = std::fmod(a, m);
  return r < 0 ? r + m : r;
}

Hsl to_hsl(Rgb c) {
  float r = c.r / 255.0f, g = c.g / 255.0f, b = c.b / 255.0f;
  float max = std::max({r, g, b});
  float min = std::min({r, g, b});
  Hsl out;
  out.l = (max + min) / 2;
  float d = max - min;
  // Besides having no hue, a grey would divide by zero below: d is 0 in the sector formulas, and
  // for black and white the saturation's divisor is 0 too.
  if (d == 0) return out;
  out.s = d / (1 - std::fabs(2 * out.l - 1));
  float sector;
  // Comparing floats exactly is fine because max is a copy of one of the three. For magenta, red
  // is tested first: (0 - 1) / 1 is -1, which wraps to sector 5 and gives a hue of 300.
  if (max == r) {
    sector = positive_mod((g - b) / d, 6);
  } else if (max == g) {
    sector = (b - r) / d + 2;
  } else {
    sector = (r - g) / d + 4;
  }
  out.h = 60 * sector;
  return out;
}

uint8_t to_channel(float v) {
  // The rounding undoes small float errors from the HSL round trip, and the clamp keeps a result
  // just outside 0..1 from wrapping round in the cast.
  return static_cast<uint8_t>(std::clamp(std::round(v * 255), 0.0f, 255.0f));
}

// The inverse of to_hsl: c is the spread between the largest and smallest channel, x the middle
// channel and m the amount added to all three. Hue 0, saturation 1 and lightness 0.78 give c =
// 0.44, x = 0 and m = 0.56, so the result is 255, 143, 143.
Rgb from_hsl(Hsl hsl) {
  float c = (1 - std::fabs(2 * hsl.l - 1)) * hsl.s;
  float hp = hsl.h / 60;
  float x = c * (1 - std::fabs(positive_mod(hp, 2) - 1));
  float r = 0, g = 0, b = 0;
  switch (static_cast<unsigned>(hsl.h) / 60) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    // Covers hues from 300 upwards. Should rounding yield 360, x is 0 and the result is still a
    // red.
    default:
      r = c, b = x;
      break;
  }
  float m = hsl.l - c / 2;
  return {to_channel(r + m), to_channel(g + m), to_channel(b + m)};
}

// Mirrors the lightness and keeps hue and saturation, so a light blue turns into a dark blue. The
// limits must satisfy lo <= hi, as std::clamp requires.
Rgb with_lightness(Rgb c, float lo, float hi, float offset) {
  Hsl hsl = to_hsl(c);
  hsl.l = std::clamp(1 - hsl.l + offset, lo, hi);
  return from_hsl(hsl);
}

// These characters need no escaping inside a quoted attribute selector, and none can end the
// string or the rule. Values such as "rgb(1,2,3)" are therefore passed over.
bool is_colour_value_char(char c) {
  return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One presentational attribute and the CSS property it stands for. An empty element means the
// attribute counts on any element; adapt returns nothing when the colour can stay.
struct AttributeKind {
  std::string_view attribute;
  std::string_view element;
  std::string_view property;
  std::optional<Rgb> (*adapt)(Rgb);
};

constexpr std::array<AttributeKind, 2> kAttributeKinds = {{
    {"bgcolor", "", "background-color", dark_background},
    {"color", "font", "color", dark_text},
}};

}  // namespace

std::optional<Rgb> parse_color(std::string_view text) {
  // v points into this lowered copy, so it must live until the lookup is done. The results are
  // plain values and keep no reference to it.
  std::string s = text::ascii_lower(text::trim(text));
  std::string_view v = s;
  if (v.starts_with('#')) return parse_hex(v.substr(1));
  if (v.ends_with(')')) {
    for (std::string_view head : {"rgb(", "rgba("}) {
      if (v.starts_with(head)) {
        return parse_rgb_function(v.substr(head.size(), v.size() - head.size() - 1));
      }
    }
  }
  // Other functions, such as hsl(), also end up here and are not found, which leaves their colours
  // unadapted.
  return lookup_name(v);
}

// An empty result means the colour is dark enough to keep. White has lightness 1, which mirrors to
// 0 and is lifted by the offset to 0.09, giving 23, 23, 23 instead of pure black. Yellow mirrors
// to 0.59 and is cut to 0.30, giving 153, 153, 0.
std::optional<Rgb> dark_background(Rgb c) {
  if (luminance(c) <= 0.45f) return std::nullopt;
  return with_lightness(c, 0.09f, 0.30f, 0.09f);
}

std::optional<Rgb> dark_text(Rgb c) {
  if (luminance(c) >= 0.40f) return std::nullopt;
  return with_lightness(c, 0.78f, 0.92f, 0.0f);
}

std::string adapt_color(std::string_view declaration) {
  std::size_t colon = declaration.find(':');
  if (colon == std::string_view::npos) return std::string(declaration);
  std::string property = text::ascii_lower(text::trim(declaration.substr(0, colon)));
  std::string_view value = text::trim(declaration.substr(colon + 1));
  std::string_view suffix;
  constexpr std::string_view kImportant = "!important";
  // The mark has to come off before parsing, since parse_color accepts nothing but a colour. It
  // returns after the closing bracket, so "color:red!important" becomes "color: light-dark(red,
  // rgb(255 143 143)) !important".
  if (value.ends_with(kImportant)) {
    value = text::trim(value.substr(0, value.size() - kImportant.size()));
    suffix = " !important";
  }
  std::optional<Rgb> dark;
  // The shorthand is adapted only when its whole value is one colour; "#fff url(cid:a)" does not
  // parse.
  if (property == "background" || property == "background-color") {
    if (auto c = parse_color(value)) dark = dark_background(*c);
  } else if (property == "color") {
    if (auto c = parse_color(value)) dark = dark_text(*c);
  }
  // Unchanged declarations go back exactly as they came, with their own spacing and letter case.
  if (!dark) return std::string(declaration);
  return fmt::format("{}: light-dark({}, rgb({} {} {})){}", property, value, dark->r, dark->g,
                     dark->b, suffix);
}

// Searches the HTML as text, once for each attribute kind, and writes one rule for each distinct
// colour that needs adapting. The attributes themselves stay untouched and keep applying in light
// mode.
std::string dark_attribute_rules(std::string_view html, std::string_view scope) {
  std::string rules;
  std::set<std::pair<std::string_view, std::string>> seen;
  for (const AttributeKind& kind : kAttributeKinds) {
    // The leading space keeps the search for "color" from matching inside "bgcolor". Only
    // lower-case names with double-quoted values are found.
    std::string needle = fmt::format(" {}=\"", kind.attribute);
    std::size_t at = 0;
    while ((at = html.find(needle, at)) != std::string_view::npos) {
      std::size_t start = at + needle.size();
      std::size_t end = html.find('"', start);
      // Without a closing quote here, no later match of this attribute can have one either.
      if (end == std::string_view::npos) break;
      // Moves on before the checks below, so that a continue cannot find the same match again and
      // loop forever.
      at = start;
      std::string_view value = html.substr(start, end - start);
      if (!std::all_of(value.begin(), value.end(), is_colour_value_char)) continue;
      // Values differing only in letter case count as one, and one that gives no rule is
      // remembered too, so a colour repeated on a thousand cells is parsed once.
      if (!seen.emplace(kind.attribute, text::ascii_lower(value)).second) continue;
      auto colour = parse_color(value);
      if (!colour) continue;
      auto dark = kind.adapt(*colour);
      if (!dark) continue;
      // The "i" makes the selector ignore letter case, which the shared entry in seen relies on.
      // With scope "#m1", bgcolor="#ffffff" gives "#m1 [bgcolor="#ffffff" i]{background-color:
      // rgb(23 23 23)}".
      rules += fmt::format("{} {}[{}=\"{}\" i]{{{}: rgb({} {} {})}}\n", scope, kind.element,
                           kind.attribute, value, kind.property, dark->r, dark->g, dark->b);
    }
  }
  // Avoids an empty @media block when no attribute needed a rule.
  if (rules.empty()) return rules;
  return fmt::format("@media (prefers-color-scheme: dark){{\n{}}}\n", rules);
}

}  // namespace vorel::render
