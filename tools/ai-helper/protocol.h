// The helper's side of its JSON-lines protocol: splitting standard input into lines and reading
// each line as a command. Kept apart from the model code so that it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::ai_helper {

// The longest command line taken; a longer one is refused whole.
inline constexpr std::size_t kMaxLine = 8 << 20;

class Lines {
 public:
  void push(std::string_view bytes);
  // The next whole line without its line end; none when no whole line is buffered. A line longer
  // than kMaxLine comes out as the empty line "\x01" marker text so that the caller refuses it.
  std::optional<std::string> next();

 private:
  std::string buffer_;
  bool skipping_ = false;  // inside a line that grew too long
};

inline constexpr std::string_view kTooLong = "\x01";

struct Command {
  enum class Op { Load, Generate, Cancel } op = Op::Cancel;
  std::string model;
  int64_t ctx = 0;
  std::string prompt;
  int64_t max_tokens = 0;
  double temperature = 0;
  std::optional<std::string> grammar;
};

// The command on a line, or why it is not one.
struct Parsed {
  std::optional<Command> command;
  std::string error;
};
Parsed parse(std::string_view line);

// An event line: {"event": name} with the extra members given as compact JSON.
std::string event(std::string_view name);
std::string text_event(std::string_view text);
std::string done_event(bool cancelled);
std::string error_event(std::string_view message);

// The longest start of `bytes` that ends on a whole UTF-8 sequence.
std::size_t complete_utf8(std::string_view bytes);

}  // namespace vorel::ai_helper
