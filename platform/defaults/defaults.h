// User defaults: small typed settings that live across runs, with launch arguments ("-Key value")
// setting a value for one run only. The front end's state reads and writes them through Defaults;
// the app keeps them in an INI file under $XDG_CONFIG_HOME/Vorel, tests in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorel::platform {

using TextMap = std::map<std::string, std::string>;
using DefaultValue =
    std::variant<bool, int64_t, double, std::string, std::vector<std::string>, TextMap>;

class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<DefaultValue> value(const std::string& key) const = 0;
  virtual void set(const std::string& key, DefaultValue value) = 0;
  virtual void remove(const std::string& key) = 0;

  // Typed reads. A value of another kind reads as absent, except that a truth value also reads
  // from a number (non-zero) and from the texts a launch argument gives ("YES", "true", "1" and
  // "NO", "false", "0", any case), and a number from its decimal text.
  std::optional<bool> boolean(const std::string& key) const;
  bool flag(const std::string& key) const { return boolean(key).value_or(false); }
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  std::optional<std::vector<std::string>> textList(const std::string& key) const;
  std::optional<TextMap> textMap(const std::string& key) const;
};

// Defaults in memory, with the same launch-argument overlay as the file's.
class MemoryDefaults final : public Defaults {
 public:
  explicit MemoryDefaults(TextMap arguments = {}) : arguments_(std::move(arguments)) {}
  std::optional<DefaultValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultValue value) override;
  void remove(const std::string& key) override;
  // What was stored, without the launch arguments.
  const std::map<std::string, DefaultValue>& stored() const { return values_; }

 private:
  TextMap arguments_;
  std::map<std::string, DefaultValue> values_;
};

// Defaults kept in an INI file (group "Defaults", each value in GLib's typed text form, so a
// map stays a map). Every change is written at once, replacing the file atomically.
class IniDefaults final : public Defaults {
 public:
  // Reads `path` when it exists. A file that cannot be read or parsed is an error naming it, so
  // the caller can tell the user instead of overwriting the user's settings.
  static std::expected<std::unique_ptr<IniDefaults>, std::string> open(std::filesystem::path path,
                                                                       TextMap arguments = {});
  std::optional<DefaultValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultValue value) override;
  void remove(const std::string& key) override;
  // The text of the last failed write, if any; cleared by a write that succeeds.
  std::optional<std::string> lastError() const;

 private:
  IniDefaults(std::filesystem::path path, TextMap arguments,
              std::map<std::string, DefaultValue> values)
      : path_(std::move(path)), arguments_(std::move(arguments)), values_(std::move(values)) {}
  void save();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  TextMap arguments_;
  std::map<std::string, DefaultValue> values_;
  std::optional<std::string> lastError_;
};

// "-Key value" pairs of a command line (the program's name first): the word after a dash-word is
// its value, whatever it starts with; words outside such pairs, and a last dash-word with no
// value, are skipped.
TextMap launchArguments(int argc, const char* const* argv);

// The words of a command line (without the program's name) outside its "-Key value" pairs, as
// launchArguments reads them: the links the desktop opened the program with.
std::vector<std::string> launchLinks(const std::vector<std::string>& words);

// $XDG_CONFIG_HOME/Vorel/Vorel.ini, or ~/.config/Vorel/Vorel.ini when the variable is unset.
std::filesystem::path defaultsPath();

}  // namespace vorel::platform
