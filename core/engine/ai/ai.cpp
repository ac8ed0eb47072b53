// AI settings as one JSON row, the providers' keys in the keyring, the cancel token and the
// local model catalogue.
#include "core/engine/ai/ai.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/data/store/agents/ai.h"

namespace vorel::ai {

using nlohmann::json;

// Reads and writes the AI settings, stores provider keys, spaces out progress reports of growing
// text, and spreads cancellation to whoever watches for it. The words returned here go into the
// settings JSON, are matched again by parse_settings and form the keyring account names, so
// changing one would orphan stored choices and keys. Copies of a Cancel share one CancelState:
// cancel() sets its flag and then runs the watchers, and cancelled() builds on watch() to wake a
// coroutine.
std::string_view provider_text(Provider provider) {
  switch (provider) {
    case Provider::Local:
      return "local";
    case Provider::OpenAi:
      return "openai";
    case Provider::Anthropic:
      return "anthropic";
  }
  return "local";
}

// Local also comes out as "OpenAI", so the result is meaningful just for the two remote providers.
std::string_view provider_name(Provider provider) {
  return provider == Provider::Anthropic ? "Anthropic" : "OpenAI";
}

// Takes the whole text so far, not the new piece, and expects it never to shrink. Past kEveryPiece
// a report waits until the text has grown by an eighth: after one at 8000 bytes the next comes at
// 9000. Gaps that widen with the text keep the total amount sent roughly proportional to its
// length.
void TextReports::grown(const std::string& text) {
  if (any_ && text.size() > kEveryPiece && text.size() - reported_ < reported_ / 8) return;
  any_ = true;
  reported_ = text.size();
  progress_(Progress{Progress::Text{text}});
}

// Delivers the tail that grown() held back. It sends nothing if the last report already had this
// length, or if nothing was ever reported and the text is empty.
void TextReports::finished(const std::string& text) {
  if (any_ ? reported_ == text.size() : text.empty()) return;
  any_ = true;
  reported_ = text.size();
  progress_(Progress{Progress::Text{text}});
}

// An explicit choice wins; left unset, sorting is on for the local model and off for remote ones.
// Without a provider it is off whatever the choice says.
bool Settings::sorts_mail() const {
  if (!provider) return false;
  return sort_mail ? *sort_mail : *provider == Provider::Local;
}

std::string Settings::label() const {
  if (!provider) return "";
  switch (*provider) {
    case Provider::Local:
      // An id the catalogue does not hold shows the name of its first model, because model() falls
      // back to that.
      return local::model(local_model).name;
    case Provider::OpenAi:
      return short_name(openai.model);
    case Provider::Anthropic:
      return short_name(anthropic.model);
  }
  return "";
}

namespace {

// A missing or wrongly typed field keeps its default, and one bad field does not cost the other.
Remote remote_from(const json& v) {
  Remote r;
  if (!v.is_object()) return r;
  if (auto it = v.find("base_url"); it != v.end() && it->is_string()) r.base_url = *it;
  if (auto it = v.find("model"); it != v.end() && it->is_string()) r.model = *it;
  return r;
}

json remote_json(const Remote& r) {
  return json{{"base_url", std::string(text::trim(r.base_url))},
              {"model", std::string(text::trim(r.model))}};
}

}  // namespace

// Cannot fail: parsing runs with exceptions off, and text that is not a JSON object gives the
// default settings. Each field is taken only if its type fits, and an unknown provider word leaves
// the provider unset.
Settings parse_settings(std::string_view text) {
  Settings s;
  const json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return s;
  if (auto it = v.find("provider"); it != v.end() && it->is_string()) {
    const std::string& p = it->get_ref<const std::string&>();
    if (p == "local") s.provider = Provider::Local;
    if (p == "openai") s.provider = Provider::OpenAi;
    if (p == "anthropic") s.provider = Provider::Anthropic;
  }
  if (auto it = v.find("local_model"); it != v.end() && it->is_string()) s.local_model = *it;
  if (auto it = v.find("openai"); it != v.end()) s.openai = remote_from(*it);
  if (auto it = v.find("anthropic"); it != v.end()) s.anthropic = remote_from(*it);
  if (auto it = v.find("auto_summary"); it != v.end() && it->is_boolean()) s.auto_summary = *it;
  if (auto it = v.find("sort_mail"); it != v.end() && it->is_boolean())
    s.sort_mail = it->get<bool>();
  return s;
}

std::string settings_json(const Settings& s) {
  // nlohmann's object keeps its keys sorted, which gives the stored order.
  json v = json::object();
  v["provider"] = s.provider ? json(std::string(provider_text(*s.provider))) : json(nullptr);
  v["local_model"] = s.local_model;
  v["openai"] = remote_json(s.openai);
  v["anthropic"] = remote_json(s.anthropic);
  v["auto_summary"] = s.auto_summary;
  // Unset is written as null, which parse_settings skips as not boolean, so the three states (on,
  // off, unset) survive a round trip.
  v["sort_mail"] = s.sort_mail ? json(*s.sort_mail) : json(nullptr);
  return v.dump();
}

Result<Settings> settings(store::Connection& conn) {
  VOREL_ASSIGN(auto text, store::ai::settings_text(conn));
  // Nothing stored yet counts as default settings, not as an error.
  if (!text) return Settings{};
  return parse_settings(*text);
}

Result<void> save_settings(store::Connection& conn, const Settings& s) {
  return store::ai::set_settings_text(conn, settings_json(s));
}

// Drops everything up to the last slash and then the file ending: "org/model-7b.gguf" becomes
// "model-7b". An id that ends in a slash gives an empty name.
std::string short_name(std::string_view id) {
  if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
  if (id.size() >= 5 && id.ends_with(".gguf")) id.remove_suffix(5);
  return std::string(id);
}

std::string key_account(Provider provider) { return "ai:" + std::string(provider_text(provider)); }

std::optional<std::string> key(secrets::Store& store, Provider provider) {
  auto found = secrets::lookup(store, key_account(provider));
  // A failed lookup and an empty entry look the same to the caller: no key.
  if (!found || found->empty()) return std::nullopt;
  return std::move(*found);
}

Result<void> set_key(secrets::Store& store, Provider provider, std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  // Saving a blank key removes the entry, so clearing the field is how a key is deleted.
  if (trimmed.empty()) return secrets::delete_password(store, key_account(provider));
  return secrets::set_password(store, key_account(provider), trimmed);
}

const std::string& Finish::text() const {
  // Static because the function returns a reference, which must outlive the call when there is no
  // finished text to refer to.
  static const std::string kEmpty;
  if (const auto* done = std::get_if<Done>(&value)) return done->text;
  return kEmpty;
}

// Shared by all copies of a token and by its live watches. The mutex guards the watcher list, the
// ids and the two fields about the running call; the flag is atomic so it can be polled without
// the lock. Ids start at 1, which leaves 0 to mean that no watcher is running.
struct CancelState {
  std::atomic<bool> flag{false};
  bool yields = false;
  std::mutex mutex;
  std::condition_variable returned;
  uint64_t next = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
  // The watcher being called, and the one thread that calls watchers (the first to fire).
  uint64_t running = 0;
  std::thread::id firing;
};

Cancel::Cancel() : state_(std::make_shared<CancelState>()) {}

Cancel Cancel::yielding() {
  Cancel c;
  // Written without the lock, which holds only because no other copy of this token exists yet.
  c.state_->yields = true;
  return c;
}

bool Cancel::yields() const { return state_->yields; }

void Cancel::cancel() const {
  CancelState& s = *state_;
  std::unique_lock lock(s.mutex);
  // Set under the lock, so a concurrent watch() either gets into the list before the loop below or
  // sees the flag and calls its function itself. A second cancel() returns here at once, possibly
  // while the first is still calling watchers.
  if (s.flag.exchange(true, std::memory_order_seq_cst)) return;
  s.firing = std::this_thread::get_id();
  // One at a time, each taken out under the lock, so a watch dropped meanwhile is never called
  // and a watch dropped during its call knows to wait for it.
  while (!s.watchers.empty()) {
    auto f = std::move(s.watchers.front().second);
    s.running = s.watchers.front().first;
    s.watchers.erase(s.watchers.begin());
    // Released for the call, since a watcher may itself use the token or drop a watch, and both
    // take this mutex.
    lock.unlock();
    f();
    // Destroys the watcher's captures while it still counts as running, so a reset() waiting on
    // another thread returns only after they are gone too.
    f = nullptr;
    lock.lock();
    s.running = 0;
    s.returned.notify_all();
  }
}

bool Cancel::is_cancelled() const { return state_->flag.load(std::memory_order_seq_cst); }

const std::atomic<bool>& Cancel::flag() const { return state_->flag; }

// On a token already cancelled, the function runs on the calling thread before this returns, and
// the returned watch is empty. Otherwise it runs later, on the thread that cancels.
Cancel::Watch Cancel::watch(std::function<void()> f) const {
  Watch w;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->flag.load()) {
      w.state_ = state_;
      w.id_ = state_->next++;
      state_->watchers.emplace_back(w.id_, std::move(f));
      return w;
    }
  }
  // Reached with the lock released, so the function may use the token.
  f();
  return w;
}

Cancel::Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Cancel::Watch& Cancel::Watch::operator=(Watch&& other) noexcept {
  // Without this check, assigning a watch to itself would drop its own registration.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Cancel::Watch::~Watch() { reset(); }

// Once this returns on a thread other than the one calling watchers, the function is not running
// and will not be called, so what it refers to may be destroyed. The price is that it can block
// for as long as a running watcher takes; holding a lock that the watcher needs would deadlock.
void Cancel::Watch::reset() noexcept {
  if (!state_) return;
  CancelState& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    // Finds nothing if cancel() has already taken the watcher out; the wait below covers that
    // case.
    std::erase_if(s.watchers, [&](const auto& w) { return w.first == id_; });
    // The watcher itself may drop its handle; waiting for it there would never end.
    if (s.firing != std::this_thread::get_id())
      s.returned.wait(lock, [&] { return s.running != id_; });
  }
  // Comes after the lock's scope has closed, because this may free the last reference and the
  // mutex with it.
  state_.reset();
  id_ = 0;
}

asio::awaitable<void> Cancel::cancelled() const {
  auto executor = co_await asio::this_coro::executor;
  // Set to the end of time, so it never expires in practice and serves as something to wait on
  // that a cancel can wake.
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // Registered before the flag is looked at, so a cancel in between is not lost.
  Watch w = watch([executor, weak = std::weak_ptr(timer)] {
    // The watcher runs on whichever thread cancels, and a timer must not be touched from two
    // threads at once, so the wake-up is handed to the coroutine's executor. The weak pointer
    // makes it do nothing if the coroutine has already ended.
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  if (is_cancelled()) co_return;
  std::error_code ec;
  // A cancelled timer completes with an error; redirecting it into ec makes waking up a normal
  // return instead of an exception.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace local {

namespace {

// Each digest is that of the file at the address as published; a download that does not match it
// is deleted rather than run.
const std::array<LocalModel, 2> kModels = {{
    {"gemma-4-e2b", "Gemma 4 E2B", "Fast, and good at multiple languages.",
     "gemma-4-E2B-it-Q4_0.gguf",
     "https://huggingface.co/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/gemma-4-E2B-it-Q4_0.gguf",
     "8e30dff3ac4c8434c49a7036fa15564bdbb6044e42bf04550bf1a096ad7e6a52", "2.1 GB", 2'841'481'184},
    {"gemma-4-e4b", "Gemma 4 E4B", "A little sharper, half as fast.", "gemma-4-E4B_q4_0-it.gguf",
     "https://huggingface.co/google/gemma-4-E4B-it-qat-q4_0-gguf/resolve/main/"
     "gemma-4-E4B_q4_0-it.gguf",
     "676c35070db6dbe52f93e9c864ee0fba4eddea94b9c875d9cb10daff453fbaee", "3.8 GB", 5'154'941'280},
}};

}  // namespace

std::span<const LocalModel> models() { return kModels; }

// Unknown ids, an empty one included, give the first entry, so the order of the catalogue decides
// the default. The reference stays valid because the table is static.
const LocalModel& model(std::string_view id) {
  for (const LocalModel& m : kModels)
    if (m.id == id) return m;
  return kModels[0];
}

}  // namespace local

}  // namespace vorel::ai
