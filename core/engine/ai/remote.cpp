// Generation on a remote provider, streamed as server-sent events, and its model list.
#include "core/engine/ai/remote.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/protocols/net/http.h"

namespace vorel::ai::remote {

using nlohmann::json;

namespace {

// The earliest blank-line separator ("\r\n\r\n" or "\n\n") at or after `from`, with its length;
// none while the bytes there cannot tell yet. `scanned` is where the search may start: the line
// feeds before it were looked at by an earlier call, so a long event that arrives in many chunks
// is read once, not once per chunk.
std::optional<std::pair<size_t, size_t>> separator(std::string_view buffer, size_t from,
                                                   size_t& scanned) {
  // The outer `++q` steps past a line feed that turned out not to end an event. Starting at the
  // larger of `from` and `scanned` keeps the search inside the current event and past the part
  // already searched.
  for (size_t q = std::max(from, scanned); (q = buffer.find('\n', q)) != std::string::npos; ++q) {
    // A line feed as the last byte so far may still begin a separator, so the search resumes at
    // this same byte once more has arrived, not after it.
    if (q + 1 >= buffer.size()) {
      scanned = q;
      return std::nullopt;
    }
    if (buffer[q + 1] == '\n') return std::pair{q, size_t{2}};
    // The `q > from` test keeps the look back inside the current event and stops `q - 1` from
    // wrapping at 0. In "data: 1\r\n\r\n" the first line feed is at 8, so the result is 7 and 4:
    // the event is bytes 0 to 6 and the next one starts at 11.
    if (q > from && buffer[q - 1] == '\r' && buffer[q + 1] == '\r') {
      if (q + 2 >= buffer.size()) {
        scanned = q;
        return std::nullopt;
      }
      if (buffer[q + 2] == '\n') return std::pair{q - 1, size_t{4}};
    }
  }
  // Each line feed in the buffer has been ruled out, so the next call needs to look only at bytes
  // that are yet to come.
  scanned = buffer.size();
  return std::nullopt;
}

}  // namespace

// Appends the chunk, then cuts off one block per separator until `separator` finds no more. What
// is left stays in `buffer_` for the next call, so one call may return no events or several. An
// event whose closing blank line does not come is not returned.
std::vector<Event> Sse::push(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<Event> events;
  size_t from = 0;  // the first byte of the event being read
  for (;;) {
    const auto found = separator(buffer_, from, scanned_);
    if (!found) break;
    const auto [end, length] = *found;
    // Decoding waits for a whole block because a chunk may end inside a character. The separators
    // are plain ASCII, so cutting at them cannot split a UTF-8 sequence.
    const std::string block = text::lossy_utf8(std::string_view(buffer_).substr(from, end - from));
    from = end + length;
    scanned_ = from;

    Event event;
    // These are views into `block`, which therefore has to outlive the joining below. Lines with
    // other fields, such as "id:" or comments, match neither prefix and are dropped.
    std::vector<std::string_view> data;
    std::string_view rest = block;
    while (true) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event:")) {
        event.name = std::string(text::trim(line.substr(6)));
      } else if (line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        // Just one space after the colon belongs to the syntax; "data:  x" keeps its second space
        // and gives " x".
        if (value.starts_with(' ')) value.remove_prefix(1);
        data.push_back(value);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // A block without data lines, such as a bare "event: ping", yields no event. `from` has
    // already moved past it, so it still leaves the buffer.
    if (data.empty()) continue;
    // The marker counts only as the sole data line. It sets a flag and is not returned as an
    // event, so callers have to ask `done_marker()`.
    if (data.size() == 1 && data[0] == "[DONE]") {
      done_marker_ = true;
      continue;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) event.data += '\n';
      event.data += data[i];
    }
    events.push_back(std::move(event));
  }
  // Finished blocks are erased together after the loop, so a chunk with many events shifts the
  // tail once. Offsets into the buffer stay valid until here.
  buffer_.erase(0, from);
  // `scanned_` is an offset into the buffer, so it moves back by as much as was erased. It is at
  // least `from` here, which keeps the unsigned subtraction from wrapping.
  scanned_ -= from;
  return events;
}

namespace {

// The pointer refers into `v` and is good only while `v` lives. Anything but an object gives null,
// so lookups can be chained through JSON of an unexpected shape without an exception.
const json* member(const json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Tries the most deeply nested place first: response.error.message, then error.message, then
// message. An "error" that is null or a plain string has no string member, so the search falls
// through to the next place.
std::string error_message(const json& v) {
  if (const json* response = member(v, "response"))
    if (const json* error = member(*response, "error"))
      if (const std::string* m = string_member(*error, "message")) return *m;
  if (const json* error = member(v, "error"))
    if (const std::string* m = string_member(*error, "message")) return *m;
  if (const std::string* m = string_member(v, "message")) return *m;
  return "unknown error";
}

// The first 200 characters of the body, read leniently: a byte that is not UTF-8 counts as one
// U+FFFD, so an error page in another charset still shows.
std::string first_chars(std::string_view body) {
  const std::string text = text::lossy_utf8(body);
  size_t i = 0;
  // Advancing by whole decoded characters means the cut cannot fall inside one. The limit counts
  // characters, so 200 two-byte letters keep 400 bytes.
  for (int n = 0; n < 200 && i < text.size(); ++n) i += text::decode_utf8(text, i).length;
  return text.substr(0, i);
}

}  // namespace

// Maps both APIs' events to one `Reading`, so the caller needs no provider check. Unknown kinds,
// and text events without a string where the text belongs, come back as Ignored and do not end the
// stream.
Reading read_event(const Event& event) {
  // With exceptions turned off, bad JSON gives a discarded value. It is tested before the kind, so
  // even an event named "message_stop" is ignored when its data does not parse.
  const json v = json::parse(event.data, nullptr, false);
  if (v.is_discarded()) return {};
  const std::string* type = string_member(v, "type");
  // The "type" inside the data wins over the event's name; the name serves servers that leave the
  // type out.
  const std::string kind = type ? *type : event.name;
  if (kind == "response.output_text.delta") {
    if (const std::string* delta = string_member(v, "delta")) return {Reading::Kind::Text, *delta};
    return {};
  }
  if (kind == "content_block_delta") {
    const json* delta = member(v, "delta");
    if (!delta) return {};
    // Other deltas share this event kind, for example "input_json_delta", and must not be added to
    // the answer even if they carry a "text" member.
    const std::string* dtype = string_member(*delta, "type");
    const std::string* piece = string_member(*delta, "text");
    if (dtype && *dtype == "text_delta" && piece) return {Reading::Kind::Text, *piece};
    return {};
  }
  if (kind == "response.completed" || kind == "message_stop") return {Reading::Kind::Completed, {}};
  if (kind == "error" || kind == "response.error" || kind == "response.failed")
    return {Reading::Kind::Failed, error_message(v)};
  return {};
}

Error unreachable(Provider provider, std::string_view why) {
  return Error::other(fmt::format("Couldn't reach {}: {}", provider_name(provider), why));
}

Error refusal(Provider provider, uint16_t status, std::string_view body) {
  const std::string_view name = provider_name(provider);
  std::string detail;
  const json v = json::parse(body, nullptr, false);
  // Points into `v`, so `v` has to stay alive until `detail` has been built from it.
  const std::string* found = nullptr;
  if (!v.is_discarded()) {
    if (const json* error = member(v, "error")) found = string_member(*error, "message");
    if (!found) found = string_member(v, "message");
  }
  // The server's words are shown: nothing in them may colour, reverse or garble the sentence.
  detail = text::peer_words(found ? *found : first_chars(body));
  std::string text;
  // The order matters for 429: the credit case has to come before the general one, which would
  // otherwise take it. It searches the raw body and not `detail`, because "insufficient_quota" can
  // sit in a code field beside the message. The 5xx sentence leaves the detail out.
  if (status == 401 || status == 403)
    text =
        fmt::format("{} didn't accept the API key. Check it in Settings › AI. ({})", name, detail);
  else if (status == 404)
    text = fmt::format("{} doesn't know this model or address. ({})", name, detail);
  else if (status == 429 && (body.find("insufficient_quota") != std::string_view::npos ||
                             body.find("credit") != std::string_view::npos))
    text = fmt::format("Your {} account has no credit left. ({})", name, detail);
  else if (status == 429)
    text =
        fmt::format("{} is limiting requests right now. Try again in a minute. ({})", name, detail);
  else if (status >= 500 && status <= 599)
    text = fmt::format("{} had a problem answering ({}). Try again in a minute.", name, status);
  else
    text = fmt::format("{} refused the request ({}): {}", name, status, detail);
  return Error::other(std::move(text)).with_http_status(status);
}

std::string base(Provider provider, std::string_view base_url) {
  std::string_view b = text::trim(base_url);
  while (b.ends_with('/')) b.remove_suffix(1);
  // Tested after the slashes are gone, so an address typed as "///" also falls back to the
  // provider's own.
  if (!b.empty()) return std::string(b);
  return std::string(provider == Provider::Anthropic ? kAnthropicBase : kOpenAiBase);
}

// Takes the major version from a "gpt-" name: "gpt-5.1" and "gpt-5-mini" both leave "5", which is
// above 4, while "gpt-4.1" leaves "4". "gpt-4o" leaves "4o", which is not all digits, so it does
// not count.
bool reasons(std::string_view model) {
  if (model.starts_with("gpt-")) {
    std::string_view rest = model.substr(4);
    rest = rest.substr(0, rest.find_first_of("-."));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint32_t n = 0;
    const bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // A number too large for 32 bits sets `ec` and is treated as no version, so
      // "gpt-99999999999" gets no reasoning member.
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec == std::errc() && end == rest.data() + rest.size() && n > 4) return true;
    }
  }
  // The digit after the "o" is what keeps names like "omni" out.
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

bool openai_text_model(std::string_view id) {
  const bool family =
      id.starts_with("gpt-") || (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9');
  if (!family) return false;
  // Matched anywhere in the id, since these words stand in different places: "gpt-image-1",
  // "gpt-4o-audio-preview".
  for (std::string_view word : {"audio", "realtime", "tts", "transcribe", "image", "search",
                                "embedding", "moderation", "codex"})
    if (id.find(word) != std::string_view::npos) return false;
  return true;
}

std::string body(Provider provider, const Request& request, std::string_view model,
                 bool reasoning) {
  // The library's default object sorts its keys, so the text that comes out is in alphabetical
  // order whatever the order written here. `dump()` throws on strings that are not valid UTF-8, so
  // the prompts and the model name must be.
  json v;
  if (provider == Provider::Anthropic) {
    v = {{"max_tokens", request.max_tokens},
         {"messages", json::array({{{"role", "user"}, {"content", request.user}}})},
         {"model", model},
         {"stream", true},
         {"system", request.system}};
  } else {
    v = {{"input", json::array({{{"role", "user"}, {"content", request.user}}})},
         {"instructions", request.system},
         {"model", model},
         {"store", false},
         {"stream", true}};
    if (reasoning) v["reasoning"] = {{"effort", "low"}};
  }
  return v.dump();
}

namespace {

// The host of an http(s) address, without brackets; empty when it has none.
std::string host_of(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address holds colons itself, so it is taken from between its brackets before the port
  // rule below could cut it short.
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Takes a host already in lower case. `inet_pton` accepts only a complete dotted address, so
// "127.0.0.1.example.test" is not taken for loopback, while the whole 127.x.x.x range is.
bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Judges the numeric address of a connection, where `loopback_host` judges the text of the URL.
// Address families other than IPv4 and IPv6 are refused.
bool loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

bool plain_http(std::string_view url) { return text::ascii_lower(url.substr(0, 7)) == "http://"; }

// Atomic because requests read it on pool threads while a test may set it from another.
std::atomic<long> stall_seconds{kStallSeconds};

// The request every remote call shares: the provider's headers, https (or, with a key, http to
// loopback only), and no redirects while a key rides along, so the key never reaches another host.
// Without a key plain http may go anywhere: a server on the user's own network needs none.
net::Request prepared(Provider provider, const std::string& address,
                      const std::optional<std::string>& key, long total_seconds) {
  net::Request r;
  r.url = address;
  // Without a key a plain http server may send the request on to its https address.
  r.protocols = !plain_http(address) ? "https" : key ? "http" : "http,https";
  // `refuse_address` has only seen the host's name, and "localhost" is just a name that could
  // resolve elsewhere. This check covers the address it resolves to.
  if (plain_http(address) && key) r.allow_address = loopback_address;
  r.connect_timeout_seconds = 15;
  r.stall_seconds = stall_seconds.load();
  r.timeout_seconds = total_seconds;
  r.max_redirects = key ? 0 : 5;
  // Anthropic takes the key in its own header and wants the version header even when there is no
  // key; the OpenAI kind takes a bearer token.
  if (provider == Provider::Anthropic) {
    if (key) r.headers.push_back("x-api-key: " + *key);
    r.headers.push_back("anthropic-version: 2023-06-01");
  } else if (key) {
    r.bearer = *key;
  }
  return r;
}

std::string client_failure(net::SetupFailure f) {
  return f == net::SetupFailure::OutOfMemory ? "out of memory" : "libcurl could not start";
}

}  // namespace

// Changes the limit for the whole process, but only for requests prepared afterwards, since
// `prepared` copies the value into each one.
void set_stall_seconds_for_tests(long seconds) { stall_seconds.store(seconds); }

// The error text is checked as well as the code because libcurl gives the same code when a
// connection or the whole transfer times out. With `stalled_for` at 90 a stall reads "nothing came
// for 90 seconds".
std::string in_words(CURLcode code, std::string_view error, long stalled_for) {
  // libcurl's low-speed limit reads "Operation too slow. Less than 1 bytes/sec ...".
  if (code == CURLE_OPERATION_TIMEDOUT && error.starts_with("Operation too slow"))
    return fmt::format("nothing came for {} {}", stalled_for,
                       stalled_for == 1 ? "second" : "seconds");
  return std::string(error);
}

// Callers ask this only when there is a key. The scheme and host are compared in lower case, but
// the sentence quotes the address as it was typed.
std::optional<std::string> refuse_address(Provider provider, std::string_view b) {
  const std::string lower = text::ascii_lower(b);
  if (lower.starts_with("https://")) return std::nullopt;
  if (lower.starts_with("http://") && loopback_host(host_of(lower))) return std::nullopt;
  if (lower.starts_with("http://"))
    return fmt::format(
        "Vorel won't send the {} API key to {}: plain http would carry it across the network "
        "unencrypted. Use an https address, or remove the key if this server doesn't need one.",
        provider_name(provider), b);
  return fmt::format(
      "Vorel sends the {} API key only over https or to this computer, not to {}. Check the "
      "address in Settings › AI.",
      provider_name(provider), b);
}

Result<Finish> generate_blocking(Provider provider, const std::optional<std::string>& key,
                                 const Remote& remote, const Request& request,
                                 const OnProgress& progress, const Cancel& cancel) {
  const std::string_view name = provider_name(provider);
  const std::string model(text::trim(remote.model));
  if (model.empty())
    return std::unexpected(Error::other(fmt::format("Choose a {} model in Settings › AI.", name)));
  // A missing key is an error only for the provider's own address; a server the user typed may
  // need none.
  if (!key && text::trim(remote.base_url).empty())
    return std::unexpected(
        Error::other(fmt::format("Add your {} API key in Settings › AI.", name)));
  const std::string b = base(provider, remote.base_url);
  if (key)
    if (auto refused = refuse_address(provider, b)) return std::unexpected(Error::other(*refused));
  const bool anthropic = provider == Provider::Anthropic;
  // OpenAI's base already ends in "/v1" and Anthropic's does not, so a typed Anthropic base must
  // leave it out.
  const std::string address = anthropic ? b + "/v1/messages" : b + "/responses";
  bool reasoning = !anthropic && reasons(model);
  progress(Progress{Progress::PhaseChange{Phase::Reading}});

  // Runs at most twice: the one `continue` needs `reasoning` to be true and clears it first. The
  // reader, the answer and the flags are declared inside, so a second attempt starts with nothing
  // left over from the first.
  for (;;) {
    const std::string payload = body(provider, request, model, reasoning);
    net::Request r = prepared(provider, address, key, 0);
    r.method = "POST";
    r.headers.push_back("Content-Type: application/json");
    r.body = payload;
    r.stop = &cancel.flag();

    Sse sse;
    std::string answer;
    TextReports reports(progress);
    std::string failed_body;
    std::optional<Reading> ended;  // a completion or an error event
    bool heard = false;            // some of a success's body came
    bool streamed = false;         // and it held an event
    // Called for each piece of the body as it arrives. Only a 2xx body goes through the event
    // reader; any other is collected for `refusal`. The lambda holds references to this attempt's
    // locals, which outlive `perform`.
    r.on_body = [&](long status, std::string_view piece) {
      if (status < 200 || status > 299) {
        failed_body.append(piece);
        return true;
      }
      const std::vector<Event> events = sse.push(piece);
      heard = heard || !piece.empty();
      streamed = streamed || !events.empty();
      for (const Event& event : events) {
        Reading reading = read_event(event);
        if (reading.kind == Reading::Kind::Text) {
          if (answer.empty()) progress(Progress{Progress::PhaseChange{Phase::Writing}});
          answer += reading.text;
          reports.grown(answer);
        } else if (reading.kind != Reading::Kind::Ignored) {
          // The first completion or error decides the outcome, and later events in the same piece
          // are not read.
          ended = std::move(reading);
          return false;
        }
      }
      return true;
    };
    auto sent = net::perform(r);
    // Comes before every return below, and before `answer` is moved from, so the reports are
    // closed on failures too.
    reports.finished(answer);
    if (!sent) return std::unexpected(Error::other("HTTP client: " + client_failure(sent.error())));
    const net::Response& response = *sent;
    // Looked at before the transfer's own code, because stopping from the callback can leave an
    // error there. It also comes before the cancel check, so an answer that finished is kept even
    // if a cancel arrived late.
    if (ended) {
      if (ended->kind == Reading::Kind::Completed) return Finish{Finish::Done{std::move(answer)}};
      return std::unexpected(
          Error::other(fmt::format("{} stopped: {}", name, text::peer_words(ended->text))));
    }
    if (cancel.is_cancelled()) return Finish{Finish::Cancelled{}};
    // Read from the request and not from the shared setting, so the sentence names the limit this
    // transfer ran with.
    const long stalled_for = r.stall_seconds;
    // Status 0 means no HTTP answer came at all, so the provider counts as unreachable.
    if (response.status == 0 || response.address_refused) {
      const std::string why = response.address_refused
                                  ? "the address is not on this computer"
                                  : in_words(response.code, response.error, stalled_for);
      return std::unexpected(unreachable(provider, why));
    }
    if (response.status < 200 || response.status > 299) {
      // A body that broke off is dropped, so half an error page is neither quoted nor searched for
      // the word below.
      if (response.code != CURLE_OK) failed_body.clear();
      // Some servers or models do not accept the reasoning member. A 400 that mentions it gets one
      // more try without it; no answer text can have come yet, since text is read only from a 2xx
      // body.
      if (response.status == 400 && reasoning &&
          failed_body.find("reasoning") != std::string::npos) {
        reasoning = false;
        continue;
      }
      return std::unexpected(
          refusal(provider, static_cast<uint16_t>(response.status), failed_body));
    }
    if (response.code != CURLE_OK)
      return std::unexpected(Error::other(fmt::format(
          "{} stopped answering: {}", name, in_words(response.code, response.error, stalled_for))));
    // Only the provider's own end of the answer finishes it: a stream that closes halfway holds
    // a cut-off text that must never pass for the whole one.
    // A body with no event in it is some other server's page, such as a captive portal's sign-in
    // page, not an answer the provider left empty.
    if (answer.empty() && heard && !streamed && !sse.done_marker())
      return std::unexpected(
          Error::other(fmt::format("{} didn't answer like {}'s API", address, name)));
    if (answer.empty())
      return std::unexpected(Error::other(fmt::format("{} sent an empty answer.", name)));
    // A compatible server may end with "[DONE]" and no completion event. The marker is not an
    // event, so it takes effect only here, once the transfer is over.
    if (sse.done_marker()) return Finish{Finish::Done{std::move(answer)}};
    return std::unexpected(Error::other(
        fmt::format("{} stopped answering: the answer broke off before it was finished.", name)));
  }
}

asio::awaitable<Result<Finish>> generate(asio::thread_pool& pool, Provider provider,
                                         std::optional<std::string> key, Remote remote,
                                         Request request, OnProgress progress, Cancel cancel) {
  // Named and moved: GCC 12 destroys a lambda made inside a co_await expression twice.
  auto job = [=]() { return generate_blocking(provider, key, remote, request, progress, cancel); };
  // The job holds copies of its arguments, because it runs on a pool thread. `progress` is called
  // from that thread as well.
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

Result<std::vector<ModelChoice>> models_blocking(Provider provider, std::string_view base_url,
                                                 const std::optional<std::string>& key) {
  const std::string b = base(provider, base_url);
  if (key)
    if (auto refused = refuse_address(provider, b)) return std::unexpected(Error::other(*refused));
  const bool anthropic = provider == Provider::Anthropic;
  const std::string address = anthropic ? b + "/v1/models?limit=100" : b + "/models";
  net::Request r = prepared(provider, address, key, 20);
  auto sent = net::perform(r);
  if (!sent) return std::unexpected(Error::other("HTTP client: " + client_failure(sent.error())));
  // Unlike a generation, a list that broke off partway has no use, so any transfer error counts as
  // unreachable, even after a good status.
  if (sent->code != CURLE_OK)
    return std::unexpected(
        unreachable(provider, in_words(sent->code, sent->error, r.stall_seconds)));
  if (sent->status < 200 || sent->status > 299)
    return std::unexpected(refusal(provider, static_cast<uint16_t>(sent->status), sent->body));
  const json v = json::parse(sent->body, nullptr, false);
  if (v.is_discarded())
    return std::unexpected(Error::other(
        fmt::format("{} didn't answer like {}'s API", address, provider_name(provider))));
  std::vector<std::pair<int64_t, ModelChoice>> listed;
  // JSON without a "data" array gives an empty list and not an error; elements without a string id
  // are skipped.
  if (const json* data = member(v, "data"); data && data->is_array()) {
    for (const json& element : *data) {
      const std::string* id = string_member(element, "id");
      if (!id) continue;
      const std::string* display = string_member(element, "display_name");
      int64_t created = 0;
      if (const json* c = member(element, "created"); c && c->is_number_integer()) {
        // The parser stores integers that are not negative as unsigned. One beyond the signed
        // range becomes 0, as does a missing or fractional "created", and so sorts with the
        // oldest.
        if (c->is_number_unsigned()) {
          const auto u = c->get<uint64_t>();
          created = u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
        } else {
          created = c->get<int64_t>();
        }
      }
      listed.push_back({created, ModelChoice{*id, display ? *display : *id}});
    }
  }
  // `b` has been trimmed by `base`, so the official address typed with a trailing slash still
  // matches. Other servers keep their full list, since their model names need not follow these
  // patterns.
  if (b == kOpenAiBase) {
    std::erase_if(listed, [](const auto& e) { return !openai_text_model(e.second.id); });
    // Stable, so models with the same creation time stay in the order the server gave.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& c) { return a.first > c.first; });
  }
  std::vector<ModelChoice> out;
  for (auto& [created, choice] : listed) out.push_back(std::move(choice));
  return out;
}

asio::awaitable<Result<std::vector<ModelChoice>>> models(asio::thread_pool& pool, Provider provider,
                                                         std::string base_url,
                                                         std::optional<std::string> key) {
  auto job = [=]() { return models_blocking(provider, base_url, key); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace vorel::ai::remote
