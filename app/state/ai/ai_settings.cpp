#include "app/state/ai/ai_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

namespace vorel::app {

namespace {

constexpr uint64_t kSpaceMargin = 500'000'000;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string providerName(client::AiProvider provider) {
  switch (provider) {
    case client::AiProvider::openAi:
      return "OpenAI";
    case client::AiProvider::anthropic:
      return "Anthropic";
    case client::AiProvider::local:
      break;
  }
  return "this computer";
}

std::string modelFooter(std::optional<client::AiProvider> provider) {
  if (!provider) return "AI is off. Vorel never reads your mail with a model until you choose one.";
  if (*provider == client::AiProvider::local)
    return "Runs on this computer. Nothing you read or write leaves it.";
  const std::string name = providerName(*provider);
  return "Vorel sends the conversation you summarize or reply to from this computer straight to " +
         name +
         ", under your account and its API terms. It never passes through a server of "
         "Vorel's.";
}

bool sortWaitsForModel(const client::AiSettingsInfo& ai,
                       const std::vector<client::LocalModelInfo>& models) {
  if (ai.provider != client::AiProvider::local) return false;
  return std::none_of(models.begin(), models.end(), [&](const client::LocalModelInfo& m) {
    // A file the check turned down runs nothing: sorting waits as for no model.
    const auto* ready = std::get_if<client::ModelState::Ready>(&m.state.value);
    return m.id == ai.localModel && ready && !ready->problem;
  });
}

std::string sortDetail(std::optional<client::AiProvider> provider, bool waitsForModel) {
  std::string text =
      "Marks conversations that wait for your reply (↩ in the list) and files new mail by "
      "category, for search and sections: is:needs-reply, category:work, category:finance.";
  if (!provider) return text;
  if (*provider == client::AiProvider::local) {
    text += " Runs on this computer, about half a second per message. ";
  } else {
    text += " Each new message goes to " + providerName(*provider) + " once to be sorted. ";
  }
  text += "Turning it on also sorts the last two weeks of your inbox.";
  // Nothing runs without a model, so the switch may be on while nothing happens yet.
  if (waitsForModel) text += " It waits for a model to be downloaded.";
  return text;
}

std::string pendingTitle(uint32_t pending) {
  if (pending == 0) return "Needs reply section";
  return "Sorting " + std::to_string(pending) + " message" + (pending == 1 ? "" : "s") + "…";
}

bool hasNeedsReplySection(const std::vector<client::SectionInfo>& sections) {
  return std::any_of(sections.begin(), sections.end(),
                     [](const auto& s) { return contains(s.query, "is:needs-reply"); });
}

std::string byteText(double bytes) {
  if (bytes < 1000) return std::to_string(static_cast<int64_t>(std::max(bytes, 0.0))) + " bytes";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  int unit = 0;
  double value = bytes / 1000;
  while (value >= 999.95 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // Three significant figures at most, as file sizes are usually written.
  std::snprintf(text, sizeof text,
                value < 10    ? "%.2f %s"
                : value < 100 ? "%.1f %s"
                              : "%.0f %s",
                value, kUnits[unit]);
  return text;
}

std::string timeLeft(double seconds) {
  if (seconds < 60) return "less than a minute left";
  if (seconds < 3600)
    return "about " + std::to_string(static_cast<int64_t>(std::round(seconds / 60))) + " min left";
  char text[48];
  std::snprintf(text, sizeof text, "about %.1f h left", seconds / 3600);
  return text;
}

std::string stateLine(const client::LocalModelInfo& model) {
  using S = client::ModelState;
  const auto size = static_cast<double>(model.size);
  return std::visit(
      [&](const auto& state) -> std::string {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, S::NotDownloaded>) {
          return byteText(size) + " download · uses about " + model.memory +
                 " of memory while it runs";
        } else if constexpr (std::is_same_v<T, S::Paused>) {
          return "Paused at " + byteText(static_cast<double>(state.done)) + " of " + byteText(size);
        } else if constexpr (std::is_same_v<T, S::Downloading>) {
          const std::string done = byteText(static_cast<double>(state.done));
          if (state.bytesPerSecond <= 0)
            return "Downloading " + done + " of " + byteText(size) + "…";
          const double rest = size - std::min(size, static_cast<double>(state.done));
          return done + " of " + byteText(size) + " · " +
                 byteText(std::floor(state.bytesPerSecond)) + "/s · " +
                 timeLeft(rest / state.bytesPerSecond);
        } else if constexpr (std::is_same_v<T, S::Verifying>) {
          return "Checking the file…";
        } else if constexpr (std::is_same_v<T, S::Ready>) {
          // The file's own size where the core measured it: a file put there by hand need not
          // be the model's.
          const std::string disk = byteText(static_cast<double>(state.onDisk.value_or(model.size)));
          // What the check found, when it found the file is not the model.
          if (state.problem) return disk + " on disk · " + *state.problem;
          // A file put there by hand, or changed since it was checked.
          if (state.unchecked)
            return "On disk · " + disk + " · not checked yet: Vorel checks it before first use";
          return "Downloaded · " + disk + " on disk";
        } else {
          return state.message;
        }
      },
      model.state.value);
}

bool stateFailed(const client::LocalModelInfo& model) {
  if (std::holds_alternative<client::ModelState::Failed>(model.state.value)) return true;
  const auto* ready = std::get_if<client::ModelState::Ready>(&model.state.value);
  return ready && ready->problem;
}

uint64_t sizeOnDisk(const client::LocalModelInfo& model) {
  if (const auto* ready = std::get_if<client::ModelState::Ready>(&model.state.value))
    return ready->onDisk.value_or(model.size);
  return model.size;
}

uint64_t spaceNeeded(const client::LocalModelInfo& model) {
  uint64_t done = 0;
  if (const auto* paused = std::get_if<client::ModelState::Paused>(&model.state.value))
    done = std::min(paused->done, model.size);
  return model.size - done + kSpaceMargin;
}

std::expected<uint64_t, std::string> freeSpace(const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.empty() || folder.front() != '/') return std::unexpected("no folder to hold it");
  fs::path asked = fs::path(folder).lexically_normal();
  std::error_code error;
  // Up to the nearest folder that is there; any other failure than its absence is the answer.
  while (!fs::exists(asked, error) && !error && asked != asked.root_path())
    asked = asked.parent_path();
  if (error) return std::unexpected(error.message());
  const auto space = fs::space(asked, error);
  if (error) return std::unexpected(error.message());
  return static_cast<uint64_t>(space.available);
}

std::optional<SpaceNotice> spaceNotice(const client::LocalModelInfo& model,
                                       const std::expected<uint64_t, std::string>& free) {
  const uint64_t needed = spaceNeeded(model);
  if (!free) {
    return SpaceNotice{"Could not check the free space",
                       model.name + " needs " + byteText(static_cast<double>(needed)) +
                           ", but Vorel could not tell how much space this computer has free (" +
                           free.error() + "), so the download did not start."};
  }
  if (*free >= needed) return std::nullopt;
  return SpaceNotice{"Not enough free space", model.name + " needs " +
                                                  byteText(static_cast<double>(needed)) +
                                                  " and this computer has " +
                                                  byteText(static_cast<double>(*free)) + " free."};
}

RemoteView remoteView(const client::AiSettingsInfo& ai, client::AiProvider provider) {
  RemoteView view;
  view.provider = provider;
  const bool openAi = provider == client::AiProvider::openAi;
  view.keySaved = openAi ? ai.openaiKeySaved : ai.anthropicKeySaved;
  view.savedAddress = openAi ? ai.openaiUrl : ai.anthropicUrl;
  view.savedModel = openAi ? ai.openaiModel : ai.anthropicModel;
  return view;
}

std::string keyDetail(const RemoteView& v) {
  if (v.problem) return *v.problem;
  if (v.checking) return "Checking the key with " + providerName(v.provider) + "…";
  if (v.keySaved && !v.replacing)
    return "Saved in your desktop's keyring. Vorel only shows that it's there.";
  if (!v.savedAddress.empty())
    return "Optional for a server on your own network. Vorel keeps a key in your desktop's "
           "keyring.";
  return "Paste a key from your " + providerName(v.provider) +
         " account. Vorel keeps it in your desktop's keyring.";
}

std::string modelDetail(const RemoteView& v) {
  if (v.models.empty()) {
    if (v.keySaved || !v.savedAddress.empty())
      return v.checking ? "Loading the list…"
                        : "Type a model name, or save a key to choose from a list.";
    return "Save a key first.";
  }
  if (!v.savedAddress.empty()) return "The models this server offers.";
  if (v.provider == client::AiProvider::anthropic)
    return "Haiku is fast and cheap, and plenty for summaries.";
  return "Luna is OpenAI's fastest and cheapest, and plenty for summaries.";
}

std::optional<std::string> defaultModel(client::AiProvider provider,
                                        const std::vector<client::AiModelInfo>& models) {
  const auto first = [&](auto&& fits) -> std::optional<std::string> {
    for (const auto& m : models) {
      if (fits(m.id)) return m.id;
    }
    return std::nullopt;
  };
  std::optional<std::string> found;
  if (provider == client::AiProvider::anthropic) {
    found = first([](const std::string& id) { return contains(id, "haiku"); });
  } else {
    found = first(
        [](const std::string& id) { return id.starts_with("gpt-") && id.ends_with("-luna"); });
    if (!found)
      found = first(
          [](const std::string& id) { return id.starts_with("gpt-") && id.ends_with("-mini"); });
  }
  if (!found && !models.empty()) found = models.front().id;
  return found;
}

std::string problemText(std::string message) {
  static const std::string kHere = " Check it in Settings › AI.";
  for (auto at = message.find(kHere); at != std::string::npos; at = message.find(kHere))
    message.erase(at, kHere.size());
  return message;
}

std::string keyPlaceholder(client::AiProvider provider) {
  return provider == client::AiProvider::anthropic ? "sk-ant-…" : "sk-…";
}

std::string keyPage(client::AiProvider provider) {
  return provider == client::AiProvider::anthropic ? "https://console.anthropic.com/settings/keys"
                                                   : "https://platform.openai.com/api-keys";
}

std::string modelPlaceholder(client::AiProvider provider) {
  return provider == client::AiProvider::anthropic ? "claude-haiku-5-5" : "gpt-6.1-luna";
}

std::string agentDetail(const client::AgentInfo& agent) {
  using State = client::AgentState;
  if (agent.state == State::approved) {
    std::string grants;
    for (const auto g : agent.grants) {
      grants += grants.empty() ? "" : ", ";
      grants += g == client::AgentGrant::read       ? "read"
                : g == client::AgentGrant::organize ? "organize"
                                                    : "draft";
    }
    if (grants.empty()) return "Allowed: nothing";
    // A grant reaches only the accounts there were when it was given: name them.
    std::string accounts;
    for (const auto& a : agent.accounts) accounts += (accounts.empty() ? "" : ", ") + a;
    return (accounts.empty() ? std::string("Allowed: ") : "Allowed on " + accounts + ": ") + grants;
  }
  return agent.state == State::denied ? "Denied" : "Pending";
}

}  // namespace vorel::app
