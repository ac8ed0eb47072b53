/*
 * Looks up typed settings by key and keeps them in memory or in an ini file. The typed getters
 * call value(), which looks at the launch arguments before the stored values, and then convert
 * what they get where that makes sense. In the file each setting is a GVariant in text form:
 * open() parses them all once, and every change writes the whole set again through save(). A mutex
 * guards the file-backed store. The functions at the end split the command line into arguments and
 * links and find the file's path.
 */
#include "platform/defaults/defaults.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace vorel::platform {
namespace {

// open() reads this group and save() writes it, so a new name would hide the settings already
// stored.
constexpr const char* kGroup = "Defaults";

std::string lower(std::string s) {
  // The unsigned char matters: tolower is undefined for negative values, which bytes above 127 can
  // be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The whole text must be the number: "12" parses, while "12px", " 12", "+12", an empty text and a
// value out of range give nothing. The locale has no effect.
template <class T>
std::optional<T> parseNumber(const std::string& text) {
  T out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The result is a floating reference, which the caller must sink and later release. The last
// branch takes the text map.
GVariant* toVariant(const DefaultValue& value) {
  return std::visit(
      [](const auto& v) -> GVariant* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return g_variant_new_boolean(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return g_variant_new_int64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return g_variant_new_double(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return g_variant_new_string(v.c_str());
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          GVariantBuilder b;
          // The type is given up front so that an empty list still ends as a valid array.
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
          return g_variant_builder_end(&b);
        } else {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
          for (const auto& [k, s] : v) g_variant_builder_add(&b, "{ss}", k.c_str(), s.c_str());
          return g_variant_builder_end(&b);
        }
      },
      value);
}

// Gives nothing for a type not listed here, and open() then leaves that entry out.
std::optional<DefaultValue> fromVariant(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
    return DefaultValue(bool(g_variant_get_boolean(v)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
    return DefaultValue(int64_t(g_variant_get_int64(v)));
  // A bare 5 written by hand parses as a 32-bit integer, while save() writes "int64 5"; both end
  // up as int64_t.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
    return DefaultValue(int64_t(g_variant_get_int32(v)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return DefaultValue(g_variant_get_double(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
    return DefaultValue(std::string(g_variant_get_string(v, nullptr)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("as"))) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    // "&s" lends a pointer into the variant, so the text is copied into the list and nothing is
    // freed here.
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return DefaultValue(std::move(out));
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a{ss}"))) {
    TextMap out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* k = nullptr;
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &s)) out[k] = s;
    return DefaultValue(std::move(out));
  }
  return std::nullopt;
}

}  // namespace

// Text must be one of six words in either case, so the number 2 is true but the text "2" gives
// nothing. Text matters because launch arguments arrive as text.
std::optional<bool> Defaults::boolean(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i != 0;
  if (auto* d = std::get_if<double>(&*v)) return *d != 0;
  if (auto* s = std::get_if<std::string>(&*v)) {
    const auto t = lower(*s);
    if (t == "yes" || t == "true" || t == "1") return true;
    if (t == "no" || t == "false" || t == "0") return false;
  }
  return std::nullopt;
}

// A stored 2.9 is cut to 2, but the text "2.9" gives nothing, since the parser stops at the dot.
std::optional<int64_t> Defaults::integer(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* d = std::get_if<double>(&*v)) return static_cast<int64_t>(*d);
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&*v)) return parseNumber<int64_t>(*s);
  return std::nullopt;
}

// Unlike integer(), this does not turn a boolean into 0 or 1.
std::optional<double> Defaults::number(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* d = std::get_if<double>(&*v)) return *d;
  if (auto* i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&*v)) return parseNumber<double>(*s);
  return std::nullopt;
}

// No conversion: a stored integer 5 gives nothing, not "5".
std::optional<std::string> Defaults::text(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

// A launch argument with the same key is text and hides a stored list, so the result is then
// empty.
std::optional<std::vector<std::string>> Defaults::textList(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* l = std::get_if<std::vector<std::string>>(&*v)) return *l;
  return std::nullopt;
}

std::optional<TextMap> Defaults::textMap(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* m = std::get_if<TextMap>(&*v)) return *m;
  return std::nullopt;
}

// Arguments win, so set() and remove() do not change what is read for a key given at launch.
std::optional<DefaultValue> MemoryDefaults::value(const std::string& key) const {
  if (auto a = arguments_.find(key); a != arguments_.end()) return DefaultValue(a->second);
  if (auto v = values_.find(key); v != values_.end()) return v->second;
  return std::nullopt;
}

void MemoryDefaults::set(const std::string& key, DefaultValue value) {
  values_[key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& key) { values_.erase(key); }

// A missing file gives an empty store. One that exists but does not load gives an error and no
// store, so no later save() can replace it.
std::expected<std::unique_ptr<IniDefaults>, std::string> IniDefaults::open(
    std::filesystem::path path, TextMap arguments) {
  std::map<std::string, DefaultValue> values;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      g_key_file_unref(file);
      return std::unexpected("Vorel could not read its settings in " + path.string() + ": " + why);
    }
    gsize count = 0;
    // Null when the file lacks the group, which the loop checks for and g_strfreev accepts.
    gchar** keys = g_key_file_get_keys(file, kGroup, &count, nullptr);
    for (gsize i = 0; keys && i < count; ++i) {
      // Takes the raw text because save() writes it raw. Strings carry their GVariant quotes:
      // 'Anna' parses, a bare Anna does not.
      gchar* raw = g_key_file_get_value(file, kGroup, keys[i], nullptr);
      GVariant* v = raw ? g_variant_parse(nullptr, raw, nullptr, nullptr, nullptr) : nullptr;
      // A value written by hand that GLib cannot read is kept out rather than failing the rest.
      if (v) {
        g_variant_ref_sink(v);
        if (auto value = fromVariant(v)) values.emplace(keys[i], std::move(*value));
        g_variant_unref(v);
      }
      g_free(raw);
    }
    g_strfreev(keys);
    g_key_file_unref(file);
  }
  return std::unique_ptr<IniDefaults>(
      new IniDefaults(std::move(path), std::move(arguments), std::move(values)));
}

// Returns a copy, so the caller can keep using it after the lock is gone.
std::optional<DefaultValue> IniDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto a = arguments_.find(key); a != arguments_.end()) return DefaultValue(a->second);
  if (auto v = values_.find(key); v != values_.end()) return v->second;
  return std::nullopt;
}

// A failed save does not undo the change: the new value stays in memory and lastError() tells why
// it is not on disk.
void IniDefaults::set(const std::string& key, DefaultValue value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  save();
}

void IniDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An unknown key causes no write and leaves the last error as it was.
  if (values_.erase(key) == 0) return;
  save();
}

std::optional<std::string> IniDefaults::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

// The caller must hold the mutex, as values_ and lastError_ are used without locking here. Launch
// arguments are not written, so they last for one run.
void IniDefaults::save() {
  GKeyFile* file = g_key_file_new();
  for (const auto& [key, value] : values_) {
    GVariant* v = g_variant_ref_sink(toVariant(value));
    // TRUE adds type marks where needed. Without them an int64 would come back as 32-bit, and an
    // empty list, written as "@as []", would not parse at all.
    gchar* text = g_variant_print(v, TRUE);
    g_key_file_set_value(file, kGroup, key.c_str(), text);
    g_free(text);
    g_variant_unref(v);
  }
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made lets the save below
  // fail and report it.
  std::filesystem::create_directories(path_.parent_path(), ec);
  GError* error = nullptr;
  // Written to a temporary file and renamed over the old one, so a crash keeps one whole copy.
  if (g_key_file_save_to_file(file, path_.c_str(), &error)) {
    lastError_.reset();
  } else {
    lastError_ = std::string("Vorel could not save its settings in ") + path_.string() + ": " +
                 (error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_key_file_unref(file);
}

// Reads pairs, so "-Name Anna page" gives Name = "Anna". The value may itself start with a dash,
// as in "-n -5"; a repeated key keeps its last value, and a flag at the very end has no value and
// is ignored.
TextMap launchArguments(int argc, const char* const* argv) {
  TextMap out;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || word[0] != '-') continue;
    out[word.substr(1)] = argv[i + 1];
    ++i;
  }
  return out;
}

// Must skip the same pairs as launchArguments(): "-Name Anna page" leaves "page". It starts at
// index 0, so the words must not include the program's name. A lone "-" counts as a link.
std::vector<std::string> launchLinks(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() >= 2 && words[i][0] == '-') {
      ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

std::filesystem::path defaultsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored. With HOME unset or empty too, the path becomes
  // /.config/Vorel/Vorel.ini.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "Vorel" / "Vorel.ini";
}

}  // namespace vorel::platform
