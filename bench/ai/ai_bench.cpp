// The cost of the AI path. Prints:
//   - the local helper's load time and its tokens per second on a tiny random model written with
//     deps/llama/gguf-py, one that writes to the token limit (vorel-ai must sit beside this
//     program);
//   - the core's overhead per streamed token: reading one server-sent event out of a chunk,
//     classifying it, appending the text and reporting it (target: at most 50 µs);
//   - building the summary prompt of a 50-message thread (target: at most 5 ms).
//
//   bench_ai [--tokens N]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/usage.h"
#include "core/engine/ai/local/local.h"
#include "core/engine/ai/remote.h"
#include "core/engine/ai/tasks.h"
#include "tests/support/fakes/tiny_model.h"

namespace {

using namespace vorel::ai;
using clock_type = std::chrono::steady_clock;

double micros(clock_type::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void helper_figures(int tokens) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path helper = vorel::testing::ai_helper();
  const fs::path model = fs::temp_directory_path() / "vorel-bench-tiny.gguf";
  if (!fs::exists(helper) || !vorel::testing::write_tiny_model(model, true)) {
    std::printf("helper: skipped (vorel-ai or the tiny model is missing)\n");
    return;
  }
  local::Local local(helper.string(), std::make_shared<vorel::runtime::VirtualClock>());
  const auto& entry = local::model("");
  int produced = 0;
  clock_type::time_point first_text{};
  const auto start = clock_type::now();
  OnProgress progress = [&](const Progress& p) {
    if (std::holds_alternative<Progress::Text>(p.value) && produced++ == 0)
      first_text = clock_type::now();
  };
  // A first request of one token pays for starting the helper and loading the model.
  auto loaded = local.generate_blocking(
      entry, model.string(), Request{"", "hello", {}, 1, 0}, [](const Progress&) {}, Cancel{});
  const auto after_load = clock_type::now();
  if (!loaded) {
    std::printf("helper: %s\n", loaded.error().text().c_str());
    return;
  }
  const auto gen_start = clock_type::now();
  auto run = local.generate_blocking(
      entry, model.string(), Request{"", "hello there", {}, static_cast<uint32_t>(tokens), 0.8f},
      progress, Cancel{});
  const auto gen_end = clock_type::now();
  if (!run) {
    std::printf("helper: %s\n", run.error().text().c_str());
    return;
  }
  // The model writes to the limit; a text event carries one token or, for a character made of
  // several byte tokens, more.
  std::printf(
      "helper: start and load %.1f ms; %d tokens (%d text events) in %.1f ms (%.1f tokens/s)\n",
      micros(after_load - start) / 1000, tokens, produced, micros(gen_end - gen_start) / 1000,
      tokens / std::chrono::duration<double>(gen_end - gen_start).count());
  fs::remove(model, ec);
  fs::remove(model.string() + ".log", ec);
}

void stream_figures() {
  constexpr int kEvents = 20000;
  const std::string chunk =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\" word\","
      "\"sequence_number\":12}\n\n";
  remote::Sse sse;
  std::string answer;
  size_t reports = 0;
  OnProgress progress = [&](const Progress& p) {
    if (const auto* t = std::get_if<Progress::Text>(&p.value)) reports += t->text.size() > 0;
  };
  const auto start = clock_type::now();
  for (int i = 0; i < kEvents; ++i)
    for (const auto& e : sse.push(chunk)) {
      auto r = remote::read_event(e);
      answer += r.text;
      progress(Progress{Progress::Text{answer}});
    }
  const auto end = clock_type::now();
  std::printf("stream: %.2f µs per token, answer of %zu bytes (target ≤ 50 µs)\n",
              micros(end - start) / kEvents, answer.size());
}

void prompt_figures() {
  std::vector<tasks::Message> messages;
  for (int i = 0; i < 50; ++i) {
    tasks::Message m;
    m.row.id = vorel::model::MessageId{i + 1};
    m.row.from_name = "Person " + std::to_string(i % 5);
    m.row.from_addr = "p" + std::to_string(i % 5) + "@example.test";
    m.row.to_addrs = "team@example.test";
    m.row.date = 1'796'461'620 + i * 3600;
    std::string body;
    for (int l = 0; l < 40; ++l) body += "A line of the message about the plan and its dates.\n";
    m.text = tasks::clean_text(body + "\nOn Mon, 7 Dec 2026 at 10:00, Anna wrote:\n> old\n");
    messages.push_back(std::move(m));
  }
  constexpr int kRuns = 200;
  size_t bytes = 0;
  const auto start = clock_type::now();
  for (int i = 0; i < kRuns; ++i) {
    const std::string user = "Conversation: Plans\n\n" +
                             tasks::transcript(messages, tasks::kRemoteTranscript) +
                             "\n\nWrite the summary in English.";
    bytes += user.size() + tasks::summary_system("English").size();
  }
  const auto end = clock_type::now();
  std::printf("prompt: %.3f ms for a 50-message thread, %zu bytes (target ≤ 5 ms)\n",
              micros(end - start) / kRuns / 1000, bytes / kRuns);
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_ai [--tokens N]\n"
    "  --tokens N   tokens the local helper writes per request (64)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  int tokens = 64;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--tokens") tokens = std::atoi(argv[i + 1]);
  setenv("VOREL_AI_THREADS", "1", 0);
  stream_figures();
  prompt_figures();
  helper_figures(tokens);
  return 0;
}
