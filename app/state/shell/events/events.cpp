// How core events become state.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/state/ai/ai_model.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Spelled out for clang-tidy's clang 16, which cannot deduce an aggregate's arguments.
template <class... F>
Cases(F...) -> Cases<F...>;

// A subject with no characters at all reads "(no subject)"; one of spaces stays as it is.
std::string orNoSubject(const std::string& subject) {
  return subject.empty() ? "(no subject)" : subject;
}

enum class Banners { all, vips, none };

// Read again for every event, so a change in Settings applies to the next mail.
Banners banners(const platform::Defaults& defaults) {
  const auto setting = defaults.text("NewMailBanners");
  if (setting == "vips") return Banners::vips;
  if (setting == "none") return Banners::none;
  return Banners::all;
}

}  // namespace

void AppModel::handle(const client::CoreEvent& event) {
  using E = client::CoreEvent;
  const auto say = [this](std::string text) {
    show(Toast{newUuid(), std::move(text), std::nullopt, std::nullopt});
  };
  const auto banner = [this](int64_t thread, const std::string& title, const std::string& body) {
    if (env_.notify) env_.notify(thread, title, body);
  };
  // The sync status changes in place and always reports, even when the set or map ends up
  // as it was (a second start of a sync still running, the same failure again): the views show
  // when it last changed.
  const auto notSyncing = [this](int64_t account) {
    list().syncing.mutate([&](auto& ids) { ids.erase(account); });
  };

  try {
    std::visit(
        Cases{
            [&](const E::ListsChanged&) {
              list().reloadAccounts();
              list().listRevision.set(list().listRevision.get() + 1);
              reader().refreshOpenThread();
            },
            [&](const E::SyncStarted& e) {
              list().syncing.mutate([&](auto& ids) { ids.insert(e.accountId); });
            },
            [&](const E::SyncFinished& e) {
              notSyncing(e.accountId);
              list().lastSynced.set(env_.clock->now());
              list().lastError.set(std::nullopt);
              list().syncErrors.mutate([&](auto& errors) { errors.erase(e.accountId); });
            },
            [&](const E::SyncFailed& e) {
              notSyncing(e.accountId);
              list().syncErrors.mutate([&](auto& errors) { errors[e.accountId] = e.message; });
            },
            [&](const E::NewMail& e) {
              const auto setting = banners(*env_.defaults);
              if (setting == Banners::all || (setting == Banners::vips && e.vip)) {
                banner(e.threadId, e.from, e.subject);
              }
            },
            [&](const E::Sent& e) {
              say("Sent: " + orNoSubject(e.subject));
              // It leaves the scheduled list, if it was there.
              list().reloadAccounts();
            },
            [&](const E::Woke& e) { say("Back from snooze: " + e.subject); },
            [&](const E::NoReply& e) {
              say("No reply yet: " + e.subject);
              if (banners(*env_.defaults) != Banners::none) {
                banner(e.threadId, "No reply yet", e.subject);
              }
            },
            [&](const E::AgentRequest& e) {
              askForAgent(PendingAgent{e.agentId, e.name});
              if (agentsAsked_.insert(e.agentId).second)
                agentListRevision.set(agentListRevision.get() + 1);
              agentRevision.set(agentRevision.get() + 1);
            },
            [&](const E::AgentDraft& e) {
              show(Toast{newUuid(), "An agent wrote a draft: " + orNoSubject(e.subject),
                         std::nullopt, e.draftId});
            },
            [&](const E::AgentActivity&) {
              auditRevision.set(auditRevision.get() + 1);
              agentRevision.set(agentRevision.get() + 1);
            },
            // In the words of the log line, so the Agents page and the log say the same.
            [&](const E::AgentServerStopped& e) {
              mcpStatus.set("MCP server stopped: " + e.reason);
            },
            [&](const E::SendFailed& e) {
              say("Not sent yet: " + e.message);
              // The core tries it again later: the scheduled list shows it waiting.
              list().reloadAccounts();
            },
            [&](const E::ActionFailed& e) { say("Couldn't sync that change: " + e.message); },
            [&](const E::ModelChanged& e) {
              // The first entry of that id takes the new state, in place; one not listed leaves the
              // list as it is.
              const auto& models = ai().localModels.get();
              const auto found = std::find_if(models.begin(), models.end(),
                                              [&](const auto& m) { return m.id == e.id; });
              if (found != models.end()) {
                const auto at = found - models.begin();
                ai().localModels.mutate([&](auto& list) { list[at].state = e.state; });
              }
              // The model in use has arrived: the label summaries name may change with it.
              if (std::holds_alternative<client::ModelState::Ready>(e.state.value) &&
                  ai().settings->provider == client::AiProvider::local &&
                  ai().settings->localModel == e.id)
                ai().reloadAI();
            },
            [&](const E::CalendarChanged&) {
              calendar_->reloadCalendars();
              calendar_->refresh();
              // Invitations in the list may show the change, so the list reloads.
              list().listRevision.set(list().listRevision.get() + 1);
              reader().refreshOpenThread();
            },
            [&](const E::CalendarSynced&) {
              // Each calendar's sync state shows in the sidebar. The open conversation's cards are
              // checked against the calendars, so a calendar read for the first time changes them.
              calendar_->reloadCalendars();
              reader().refreshOpenThread();
            },
            [&](const E::ResponsesFiled& e) {
              show(Toast{newUuid(), e.text, ToastUndo{ToastUndo::Action{e.tokens}}, std::nullopt});
            },
        },
        event.value);
  } catch (const std::exception& caught) {
    logFailure("an event's handling", caught);
    // What an event starts reports its own failures; one event's trouble never stops the pump.
  }
}

namespace {

// Agents waiting behind the card. Each asks again at its next connection or call, so one that
// finds the line full loses nothing but its place; many names cost no more than this.
constexpr std::size_t kWaitingAgents = 64;

}  // namespace

void AppModel::askForAgent(PendingAgent agent) {
  // A waiting agent asks at every call: its card, up or to come, stays as it is.
  if (const auto& shown = pendingAgent.get(); shown && shown->id == agent.id) return;
  if (!pendingAgent.get()) {
    pendingAgent.assign(std::move(agent));
    return;
  }
  for (const PendingAgent& waiting : waitingAgents_)
    if (waiting.id == agent.id) return;
  if (waitingAgents_.size() < kWaitingAgents) waitingAgents_.push_back(std::move(agent));
}

void AppModel::nextAgent(int64_t decided) {
  std::erase_if(waitingAgents_, [decided](const PendingAgent& a) { return a.id == decided; });
  const auto& shown = pendingAgent.get();
  if (shown && shown->id != decided) return;
  if (waitingAgents_.empty()) {
    pendingAgent.assign(std::nullopt);
    return;
  }
  PendingAgent next = std::move(waitingAgents_.front());
  waitingAgents_.pop_front();
  pendingAgent.assign(std::move(next));
}

void AppModel::decideAgent(int64_t agentId, bool approve,
                           const std::vector<client::AgentGrant>& grants) {
  const auto pending = pendingAgent.get();
  if (!pending || pending->id != agentId) return;
  std::string said = pending->name + (approve ? " can use Vorel" : " was turned away");
  try {
    core_->decideAgent(pending->id, approve, grants);
  } catch (const std::exception& caught) {
    logFailure("decideAgent", caught);
    // Nothing was stored, so the agent is still waiting: saying it was allowed or turned away
    // would be untrue. It asks again at its next call, and the card comes back then.
    said = "Couldn't save your answer to " + pending->name + ": " + caught.what();
  }
  nextAgent(agentId);
  agentListRevision.set(agentListRevision.get() + 1);
  agentRevision.set(agentRevision.get() + 1);
  show(Toast{newUuid(), std::move(said), std::nullopt, std::nullopt});
}

void AppModel::settleAgent(int64_t agentId, bool approve,
                           const std::vector<client::AgentGrant>& grants) {
  try {
    core_->decideAgent(agentId, approve, grants);
    // Decided, so its card, up or to come, has nothing left to ask.
    nextAgent(agentId);
  } catch (const std::exception& caught) {
    logFailure("decideAgent", caught);
  }
  agentListRevision.set(agentListRevision.get() + 1);
  agentRevision.set(agentRevision.get() + 1);
}

}  // namespace vorel::app
