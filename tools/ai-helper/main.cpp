// vorel-ai: runs a local GGUF model with llama.cpp on the CPU for the Vorel core, which starts it
// as a child process. It reads one JSON command per line on standard input ("load", "generate",
// "cancel") and answers with JSON event lines on standard output; it writes nothing else there.
#include <llama.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/ai-helper/protocol.h"

namespace {

using vorel::ai_helper::Command;

void say(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(0);  // the core has gone
    }
    done += static_cast<size_t>(n);
  }
}

class Input {
 public:
  // Reads whatever is ready; with `wait`, blocks until something is. False at the end of input.
  bool fill(bool wait) {
    pollfd fd{0, POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait ? -1 : 0);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buffer[65536];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n > 0) lines_.push(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }
  std::optional<std::string> next() { return lines_.next(); }

 private:
  vorel::ai_helper::Lines lines_;
};

struct Model {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  std::chrono::milliseconds pause{0};
  ~Model() { reset(); }
  void reset() {
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
    ctx = nullptr;
    model = nullptr;
  }
};

void load(Model& m, const Command& c) {
  m.reset();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  m.model = llama_model_load_from_file(c.model.c_str(), mp);
  if (!m.model) return say(vorel::ai_helper::error_event("the model file could not be read"));
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(c.ctx);
  cp.n_batch = 512;
  // Half the cores by default: the model shares the machine with the mail client and its user.
  // VOREL_AI_THREADS sets the number (tests use one, on a busy machine).
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int threads = static_cast<int>(std::max(1u, cores / 2));
  if (const char* env = std::getenv("VOREL_AI_THREADS"))
    threads = std::clamp(std::atoi(env), 1, static_cast<int>(cores));
  // VOREL_AI_PAUSE_MS waits that long after each token: a tiny test model writes hundreds of
  // tokens in the time a window takes to show the first, so tests that stop a request midway
  // slow it down to a pace a real model keeps.
  if (const char* env = std::getenv("VOREL_AI_PAUSE_MS"))
    m.pause = std::chrono::milliseconds(std::clamp(std::atoi(env), 0, 1000));
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  m.ctx = llama_init_from_model(m.model, cp);
  if (!m.ctx) {
    m.reset();
    return say(vorel::ai_helper::error_event("the model's context could not be made"));
  }
  say(vorel::ai_helper::event("loaded"));
}

// Generates until the end, the token limit or a cancel; commands other than "cancel" that arrive
// meanwhile wait in `later`.
void generate(Model& m, const Command& c, Input& input, std::deque<std::string>& later) {
  if (!m.ctx) return say(vorel::ai_helper::error_event("no model is loaded"));
  const llama_vocab* vocab = llama_model_get_vocab(m.model);
  const int32_t size = static_cast<int32_t>(c.prompt.size());
  std::vector<llama_token> tokens(static_cast<size_t>(size) + 2);
  int32_t n = llama_tokenize(vocab, c.prompt.data(), size, tokens.data(),
                             static_cast<int32_t>(tokens.size()), true, true);
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, c.prompt.data(), size, tokens.data(), -n, true, true);
  }
  if (n < 0) return say(vorel::ai_helper::error_event("the prompt could not be read"));
  tokens.resize(static_cast<size_t>(n));
  if (tokens.size() + 1 >= llama_n_ctx(m.ctx))
    return say(vorel::ai_helper::error_event("the prompt is longer than the model's context"));

  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (c.grammar) {
    llama_sampler* grammar = llama_sampler_init_grammar(vocab, c.grammar->c_str(), "root");
    if (!grammar) {
      llama_sampler_free(chain);
      return say(vorel::ai_helper::error_event("the grammar could not be read"));
    }
    llama_sampler_chain_add(chain, grammar);
  }
  if (c.temperature > 0) {
    llama_sampler_chain_add(chain, llama_sampler_init_temp(static_cast<float>(c.temperature)));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  } else {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
  }

  say(vorel::ai_helper::event("reading"));
  llama_memory_clear(llama_get_memory(m.ctx), true);
  bool cancelled = false;
  const auto check_cancel = [&] {
    if (!input.fill(false)) _exit(0);
    while (auto line = input.next()) {
      auto parsed = vorel::ai_helper::parse(*line);
      if (parsed.command && parsed.command->op == Command::Op::Cancel)
        cancelled = true;
      else
        later.push_back(*line);
    }
    return cancelled;
  };
  const int32_t batch = 512;
  for (size_t at = 0; at < tokens.size() && !check_cancel(); at += batch) {
    const int32_t count = static_cast<int32_t>(std::min<size_t>(batch, tokens.size() - at));
    if (llama_decode(m.ctx, llama_batch_get_one(tokens.data() + at, count)) != 0) {
      llama_sampler_free(chain);
      return say(vorel::ai_helper::error_event("the model could not read the prompt"));
    }
  }
  std::string pending;
  for (int64_t i = 0; i < c.max_tokens && !check_cancel(); ++i) {
    llama_token token = llama_sampler_sample(chain, m.ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    char piece[256];
    const int32_t len = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
    if (len > 0) pending.append(piece, static_cast<size_t>(len));
    const size_t whole = vorel::ai_helper::complete_utf8(pending);
    if (whole > 0) {
      say(vorel::ai_helper::text_event(std::string_view(pending).substr(0, whole)));
      pending.erase(0, whole);
    }
    if (llama_decode(m.ctx, llama_batch_get_one(&token, 1)) != 0) break;
    if (m.pause.count() > 0) std::this_thread::sleep_for(m.pause);
  }
  llama_sampler_free(chain);
  say(vorel::ai_helper::done_event(cancelled));
}

void quiet(ggml_log_level, const char*, void*) {}
// With VOREL_AI_LOG set, llama.cpp's own log goes to standard error, which the core discards.
void to_stderr(ggml_log_level, const char* text, void*) { std::fputs(text, stderr); }

}  // namespace

int main() {
  llama_log_set(std::getenv("VOREL_AI_LOG") ? to_stderr : quiet, nullptr);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) ggml_backend_load_all_from_path(self.parent_path().c_str());
  llama_backend_init();
  Model model;
  Input input;
  std::deque<std::string> later;
  for (;;) {
    std::optional<std::string> line;
    if (!later.empty()) {
      line = std::move(later.front());
      later.pop_front();
    } else {
      line = input.next();
      if (!line) {
        if (!input.fill(true)) break;
        continue;
      }
    }
    auto parsed = vorel::ai_helper::parse(*line);
    if (!parsed.command) {
      say(vorel::ai_helper::error_event(parsed.error));
      continue;
    }
    switch (parsed.command->op) {
      case Command::Op::Load:
        load(model, *parsed.command);
        break;
      case Command::Op::Generate:
        generate(model, *parsed.command, input, later);
        break;
      case Command::Op::Cancel:
        break;  // nothing is running
    }
  }
  model.reset();
  llama_backend_free();
  return 0;
}
