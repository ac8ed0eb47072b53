// The AI model: the settings and local models it holds, the summary of the open
// conversation with its delayed automatic start, and AI search from the search field.
#include <chrono>
#include <string>
#include <string_view>

#include "app/state/ai/ai_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

// How long a conversation must stay open before its automatic summary starts, so that stepping
// quickly through several does not start one for each.
constexpr std::chrono::milliseconds kSummaryDelay{400};

}  // namespace

// The flag comes from the caller. This class reads it in its callbacks but never clears it, so
// whoever owns it must do so before this object goes.
AiModel::AiModel(AppModel& app, std::shared_ptr<client::CoreApi> core, std::shared_ptr<bool> alive)
    : app_(app), env_(app.environment()), core_(std::move(core)), alive_(std::move(alive)) {}

void AiModel::reloadAI() {
  try {
    settings.set(core_->aiSettings());
  } catch (const std::exception& caught) {
    logFailure("aiSettings", caught);
    // The settings shown stay as they were.
  }
  // Caught apart from the settings, so a failure there still lets the local models be read.
  try {
    localModels.set(core_->localModels());
  } catch (const std::exception& caught) {
    logFailure("localModels", caught);
  }
}

void AiModel::setAiBackgroundAllowed(bool allowed) {
  try {
    core_->setAiBackgroundAllowed(allowed);
  } catch (const std::exception& caught) {
    logFailure("setAiBackgroundAllowed", caught);
  }
}

bool AiModel::searchLooksLikeRequest() const {
  const std::string text(trimBlanks(app_.list().search().get()));
  // A colon is taken as the mark of a typed query, so "from:bob invoices" is no request although
  // it has two words.
  if (!settings->provider || text.find(':') != std::string::npos) return false;
  int words = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string::npos ? text.size() : space;
    // Two spaces in a row give an empty piece that is not counted. In "unread  mail" the pieces
    // end at 6, 7 and 12; the middle one also starts at 7, so the count is 2.
    if (end > at) ++words;
    at = end + 1;
  }
  return words >= 2;
}

void AiModel::searchWithAI() {
  const std::string request(trimBlanks(app_.list().search().get()));
  // Tested before the provider, so an empty field or a running search does not open the settings.
  if (request.empty() || aiSearching.get()) return;
  if (!settings->provider) {
    app_.show(Toast{newUuid(), "Searching with AI needs a model. Choose one in Settings › AI.",
                    std::nullopt, std::nullopt});
    app_.openSettings(SettingsPage{SettingsPage::Kind::ai});
    return;
  }
  aiSearchFailure.set(std::nullopt);
  aiSearching.set(true);
  core_->aiSearchQuery(request, env_.utcOffset(),
                       [main = env_.main, alive = alive_, this,
                        request](client::Outcome<std::optional<std::string>> outcome) {
                         main->post([alive, this, request, outcome = std::move(outcome)]() mutable {
                           if (!*alive) return;
                           // Cleared before the outcome is looked at, so each return below leaves
                           // the search ended.
                           aiSearching.set(false);
                           if (!outcome) {
                             // The error is a variant; the generic lambda treats each alternative
                             // alike, through what().
                             std::visit(
                                 [this, &request](const auto& error) {
                                   aiSearchFailure.set(AiSearchFailure{request, error.what()});
                                   app_.showError(error);
                                 },
                                 outcome.error());
                             return;
                           }
                           // Nothing when AI is off, and the user's own edit wins over a late
                           // answer.
                           if (!*outcome || trimBlanks(app_.list().search().get()) != request)
                             return;
                           app_.list().setSource(ListSource::allMail());
                           app_.list().setSearch(std::move(**outcome));
                         });
                       });
}

void AiModel::showSummary(std::optional<int64_t> threadID) {
  // Refers to what summary holds, so it must not be used after summary.set().
  const auto& current = summary.get();
  // The same conversation again, or none before and after: the summary and its timer are left
  // running.
  if (current ? threadID == current->threadID : !threadID) return;
  // The old timer and the old summary are both stopped before the new one takes their place.
  summaryTask_.cancel();
  if (current) current->cancel();
  if (!threadID) {
    summary.set(nullptr);
    return;
  }
  auto made = ConversationSummary::make(*threadID, *core_, *env_.main);
  summary.set(made);
  // Without a provider the summary is still there to show, but nothing starts by itself.
  if (!settings->provider) return;
  // Held weakly, so a waiting timer does not keep a replaced summary alive.
  std::weak_ptr<ConversationSummary> weak = made;
  summaryTask_ = env_.main->after(kSummaryDelay, [this, alive = alive_, weak] {
    auto s = weak.lock();
    // Starts only if this summary is still the one shown. The label is read now, so a change of
    // settings during the delay counts.
    if (!*alive || !s || summary.get() != s) return;
    s->start(true, false, settings->label);
  });
}

void AiModel::summarizeOpenThread() {
  const auto& open = app_.reader().openThread.get();
  if (!open) return;
  // showSummary() may also plan an automatic start, which is why the timer is cancelled after this
  // and not before.
  if (!summary.get() || summary.get()->threadID != open->threadId) showSummary(open->threadId);
  const auto& s = summary.get();
  if (!s) return;
  // The user's request takes the place of an automatic start still to come, which would cancel it.
  summaryTask_.cancel();
  // A finished summary that is not outdated is already on screen, so asking again means making it
  // anew. Otherwise the core is not told to start afresh.
  const bool fresh = std::holds_alternative<ConversationSummary::Done>(*s->state) && !*s->outdated;
  s->start(false, fresh, settings->label);
}

}  // namespace vorel::app
