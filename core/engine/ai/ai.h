// The root of the AI features: the user's AI choices, the remote providers' keys in the keyring,
// the records of one generation request (what is asked, what a running request reports, how it
// ends, how it is stopped) and the catalogue of downloadable local models.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/store/db/connection.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::ai {

enum class Provider { Local, OpenAi, Anthropic };

// "local", "openai", "anthropic".
std::string_view provider_text(Provider provider);
// "OpenAI" or "Anthropic": how texts name a remote provider, a compatible server included.
std::string_view provider_name(Provider provider);

struct Remote {
  std::string base_url;  // empty: the provider's own address
  std::string model;     // empty: none chosen yet
  bool operator==(const Remote&) const = default;
};

inline constexpr std::string_view kDefaultLocalModel = "gemma-4-e2b";

struct Settings {
  std::optional<Provider> provider;
  std::string local_model{kDefaultLocalModel};
  Remote openai;
  Remote anthropic;
  bool auto_summary = true;
  std::optional<bool> sort_mail;

  bool operator==(const Settings&) const = default;

  // Whether new mail is sorted: an explicit choice, else only for the local model.
  bool sorts_mail() const;
  // The author label summaries and verdicts carry: the local model's name or the remote model's
  // short name; empty without a provider.
  std::string label() const;
  const Remote& remote(Provider p) const { return p == Provider::Anthropic ? anthropic : openai; }
};

// The settings as stored JSON, read field by field: a field that is missing or of the wrong type
// takes its default, and text that is not a JSON object gives all defaults.
Settings parse_settings(std::string_view json);
// Compact JSON with the keys in alphabetical order; remote addresses and models trimmed.
std::string settings_json(const Settings& settings);

Result<Settings> settings(store::Connection& conn);
Result<void> save_settings(store::Connection& conn, const Settings& settings);

// A remote model id's short name: the part after the last "/" without a ".gguf" ending.
std::string short_name(std::string_view id);

// The keyring account of a provider's API key: "ai:openai", "ai:anthropic".
std::string key_account(Provider provider);
// The saved key; none when absent, empty or when the keyring fails.
std::optional<std::string> key(secrets::Store& store, Provider provider);
// Saves the key trimmed; a blank key deletes the entry.
Result<void> set_key(secrets::Store& store, Provider provider, std::string_view key);

struct Request {
  std::string system;
  std::string user;
  std::optional<std::string> grammar;  // for the local model only
  uint32_t max_tokens = 0;
  float temperature = 0;
};

enum class Phase { Starting, Reading, Writing };

struct Progress {
  struct PhaseChange {
    ai::Phase phase;
  };
  struct Text {
    std::string text;  // everything generated so far
  };
  std::variant<PhaseChange, Text> value;
};
using OnProgress = std::function<void(const Progress&)>;

// Reports the text so far of an answer that grows piece by piece. Every report carries the whole
// text, so reporting after every piece costs the square of the answer's length: an ordinary
// answer (a few thousand bytes, as the token caps allow) is reported after every piece, a longer
// one only once it has grown by an eighth since its last report, and finished() reports the whole
// text if the last report did not hold it. So the listener still ends with all of the text, and
// a server that streams megabytes in tiny pieces costs time in proportion to them.
class TextReports {
 public:
  // Answers up to this length are reported after every piece.
  static constexpr std::size_t kEveryPiece = 16 * 1024;

  explicit TextReports(const OnProgress& progress) : progress_(progress) {}
  // After a piece was added to `text`.
  void grown(const std::string& text);
  // Once no piece follows.
  void finished(const std::string& text);

 private:
  const OnProgress& progress_;
  std::size_t reported_ = 0;
  bool any_ = false;
};

struct Finish {
  struct Done {
    std::string text;
  };
  struct Cancelled {};
  std::variant<Done, Cancelled> value;

  bool cancelled() const { return std::holds_alternative<Cancelled>(value); }
  // The text of a Done; empty for Cancelled.
  const std::string& text() const;
};

// A cancel token. Copies share the flag and the wake-ups; once fired it stays fired.
class Cancel {
 public:
  Cancel();
  // A token for work nobody waits on: the local model stops such a request (by firing the token)
  // when a request the user waits for comes in.
  static Cancel yielding();
  bool yields() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token has fired (at once when it already has).
  asio::awaitable<void> cancelled() const;

  // Calls f once when the token fires, or at once when it already has; the returned handle
  // unregisters f when dropped or assigned over. f runs on the thread that fires. Dropping a
  // handle while f runs on another thread waits until f has returned, so f may use what the
  // handle's owner is about to free; f must not wait on the thread that drops its handle.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch();

   private:
    friend class Cancel;
    void reset() noexcept;
    std::shared_ptr<struct CancelState> state_;
    uint64_t id_ = 0;
  };
  Watch watch(std::function<void()> f) const;

  // The flag, for code that polls it (a transfer loop).
  const std::atomic<bool>& flag() const;

 private:
  std::shared_ptr<struct CancelState> state_;
};

namespace local {

// One downloadable model.
struct LocalModel {
  std::string id;
  std::string name;
  std::string description;
  std::string file;
  std::string url;
  std::string sha256;
  std::string memory;
  uint64_t size = 0;
};

// The built-in catalogue, in the settings page's order.
std::span<const LocalModel> models();
// The entry with this id; an unknown id gives the first entry.
const LocalModel& model(std::string_view id);

}  // namespace local

}  // namespace vorel::ai
