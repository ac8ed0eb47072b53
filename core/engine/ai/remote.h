// Remote AI providers: the OpenAI Responses API and the Anthropic Messages API (and servers that
// speak them), streamed as server-sent events, their model lists and the sentences every failure
// becomes.
#pragma once

#include <curl/curl.h>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/engine/ai/ai.h"

namespace vorel::ai::remote {

inline constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";

// One server-sent event: the last "event:" name (empty without one) and the data lines joined
// with line feeds.
struct Event {
  std::string name;
  std::string data;
  bool operator==(const Event&) const = default;
};

// Turns a body's chunks, split anywhere, into whole events. Keeps only the unfinished tail.
class Sse {
 public:
  std::vector<Event> push(std::string_view chunk);
  // A compatible server's "[DONE]" end marker has come.
  bool done_marker() const { return done_marker_; }

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // the line feeds before it are no separator's
  bool done_marker_ = false;
};

// What an event means to a generation.
struct Reading {
  enum class Kind { Ignored, Text, Completed, Failed } kind = Kind::Ignored;
  std::string text;  // the piece for Text, the message for Failed
};
Reading read_event(const Event& event);

// "Couldn't reach {}: {}".
Error unreachable(Provider provider, std::string_view why);
// The sentence for an answer outside 2xx, chosen by status, with the detail from the body.
Error refusal(Provider provider, uint16_t status, std::string_view body);

// The base address: the typed one trimmed and without trailing "/", else the provider's own.
std::string base(Provider provider, std::string_view base_url);
// Whether a model name gets the reasoning member (gpt-5 and later, o1, o3-mini, ...).
bool reasons(std::string_view model);
// Whether an OpenAI model id is a text chat model.
bool openai_text_model(std::string_view id);

// The request body of a generation; `reasoning` adds the reasoning member (OpenAI kind only).
std::string body(Provider provider, const Request& request, std::string_view model, bool reasoning);

// How long a stream may bring nothing before it counts as stalled.
inline constexpr long kStallSeconds = 90;
void set_stall_seconds_for_tests(long seconds);
// A failed transfer's description in words: a stall says how long nothing came.
std::string in_words(CURLcode code, std::string_view error, long stalled_for);

// Why a key may not go to this base, in the system's words; none when it may. A key goes only to
// the provider's own address or to a server the user typed that is reached over https or on
// loopback.
std::optional<std::string> refuse_address(Provider provider, std::string_view base);

// Runs the request on the provider, streaming, until it ends or `cancel` fires. Blocks the
// calling thread; generate() runs it on the pool.
Result<Finish> generate_blocking(Provider provider, const std::optional<std::string>& key,
                                 const Remote& remote, const Request& request,
                                 const OnProgress& progress, const Cancel& cancel);
asio::awaitable<Result<Finish>> generate(asio::thread_pool& pool, Provider provider,
                                         std::optional<std::string> key, Remote remote,
                                         Request request, OnProgress progress, Cancel cancel);

struct ModelChoice {
  std::string id;
  std::string name;
  bool operator==(const ModelChoice&) const = default;
};
// The provider's model list in display order: on OpenAI's own address only text chat models,
// newest first; elsewhere as the server sent it.
Result<std::vector<ModelChoice>> models_blocking(Provider provider, std::string_view base_url,
                                                 const std::optional<std::string>& key);
asio::awaitable<Result<std::vector<ModelChoice>>> models(asio::thread_pool& pool, Provider provider,
                                                         std::string base_url,
                                                         std::optional<std::string> key);

}  // namespace vorel::ai::remote
