// Reading commands and writing events of the helper protocol.
#include "tools/ai-helper/protocol.h"

#include <nlohmann/json.hpp>

namespace vorel::ai_helper {

using nlohmann::json;

void Lines::push(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> Lines::next() {
  const size_t nl = buffer_.find('\n');
  if (nl == std::string::npos) {
    if (buffer_.size() > kMaxLine) {
      buffer_.clear();
      skipping_ = true;
    }
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  if (skipping_) {
    skipping_ = false;
    return std::string(kTooLong);
  }
  if (line.size() > kMaxLine) return std::string(kTooLong);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Parsed parse(std::string_view line) {
  if (line == kTooLong) return {std::nullopt, "the request line is too long"};
  const json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {std::nullopt, "the request is not a JSON object"};
  const auto op = v.find("op");
  if (op == v.end() || !op->is_string()) return {std::nullopt, "the request has no op"};
  Command c;
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "cancel") {
    c.op = Command::Op::Cancel;
    return {c, {}};
  }
  if (name == "load") {
    c.op = Command::Op::Load;
    const auto model = v.find("model");
    if (model == v.end() || !model->is_string()) return {std::nullopt, "load needs a model path"};
    c.model = *model;
    const auto ctx = v.find("ctx");
    c.ctx = ctx != v.end() && ctx->is_number_integer() ? ctx->get<int64_t>() : 4096;
    if (c.ctx < 16 || c.ctx > (1 << 20)) return {std::nullopt, "the context size is out of range"};
    return {c, {}};
  }
  if (name == "generate") {
    c.op = Command::Op::Generate;
    const auto prompt = v.find("prompt");
    if (prompt == v.end() || !prompt->is_string()) return {std::nullopt, "generate needs a prompt"};
    c.prompt = *prompt;
    const auto max = v.find("max_tokens");
    c.max_tokens = max != v.end() && max->is_number_integer() ? max->get<int64_t>() : 256;
    if (c.max_tokens < 0) c.max_tokens = 0;
    const auto temperature = v.find("temperature");
    c.temperature =
        temperature != v.end() && temperature->is_number() ? temperature->get<double>() : 0;
    const auto grammar = v.find("grammar");
    if (grammar != v.end() && grammar->is_string()) c.grammar = grammar->get<std::string>();
    return {c, {}};
  }
  return {std::nullopt, "unknown op"};
}

namespace {
std::string line_of(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
}  // namespace

std::string event(std::string_view name) { return line_of(json{{"event", name}}); }
std::string text_event(std::string_view text) {
  return line_of(json{{"event", "text"}, {"text", text}});
}
std::string done_event(bool cancelled) {
  return line_of(json{{"cancelled", cancelled}, {"event", "done"}});
}
std::string error_event(std::string_view message) {
  return line_of(json{{"event", "error"}, {"message", message}});
}

std::size_t complete_utf8(std::string_view bytes) {
  // Walk back over at most three continuation bytes to the last lead byte.
  size_t n = bytes.size();
  size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(bytes[n - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back == n) return n;
  const unsigned char lead = static_cast<unsigned char>(bytes[n - 1 - back]);
  size_t need = 1;
  if ((lead & 0xE0) == 0xC0)
    need = 2;
  else if ((lead & 0xF0) == 0xE0)
    need = 3;
  else if ((lead & 0xF8) == 0xF0)
    need = 4;
  return back + 1 < need ? n - back - 1 : n;
}

}  // namespace vorel::ai_helper
