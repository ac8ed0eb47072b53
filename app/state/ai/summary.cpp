// The summary of the open conversation: the saved one at once, then requests whose reports
// arrive on the main thread; reports of a request that a newer one replaced are dropped.
#include "app/state/ai/summary.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "app/state/kit/log_failure.h"

namespace vorel::app {

AIListener::AIListener(platform::MainThread& main, std::function<void(client::AiPhase)> phase,
                       std::function<void(std::string)> text,
                       std::function<void(client::AiOutcome)> finish)
    : main_(main), phase_(std::move(phase)), text_(std::move(text)), finish_(std::move(finish)) {}

void AIListener::onPhase(client::AiPhase phase) {
  main_.post([f = phase_, phase] { f(phase); });
}

void AIListener::onText(std::string text) {
  // Each report carries all the text so far: one waiting for the main thread is replaced by the
  // newer, so an answer in a great many pieces costs the window one copy a turn, not one a piece.
  {
    std::lock_guard lock(latest_->mutex);
    const bool waiting = latest_->text.has_value();
    latest_->text = std::move(text);
    if (waiting) return;
  }
  main_.post([f = text_, latest = latest_] {
    std::optional<std::string> newest;
    {
      std::lock_guard lock(latest->mutex);
      newest.swap(latest->text);
    }
    if (newest) f(std::move(*newest));
  });
}

void AIListener::onFinish(client::AiOutcome outcome) {
  main_.post([f = finish_, outcome = std::move(outcome)] { f(outcome); });
}

std::shared_ptr<ConversationSummary> ConversationSummary::make(int64_t threadID,
                                                               client::CoreApi& core,
                                                               platform::MainThread& main) {
  std::shared_ptr<ConversationSummary> s(new ConversationSummary(threadID, core, main));
  try {
    if (auto saved = core.cachedSummary(threadID)) {
      s->text.set(saved->text);
      s->model.set(saved->model);
      s->outdated.set(!saved->current);
      s->state.set(Done{});
    }
  } catch (const std::exception& caught) {
    logFailure("cachedSummary", caught);
    // No saved summary, as far as the card is concerned.
  }
  return s;
}

void ConversationSummary::cancel() {
  if (task_) task_->cancel();
  task_.reset();
}

void ConversationSummary::start(bool automatic, bool fresh, const std::string& label) {
  if (task_) task_->cancel();
  if (automatic && std::holds_alternative<Done>(*state) && !*outdated) return;
  const int run = ++run_;
  // The finished summary on screen now: a failed request brings it back in place of the text
  // it streamed.
  std::optional<Shown> earlier;
  if (std::holds_alternative<Done>(*state) && !text->empty())
    earlier = Shown{*text, *model, *outdated};
  if (!automatic || !text->empty()) state.set(Working{client::AiPhase::starting});
  std::weak_ptr<ConversationSummary> weak = weak_from_this();
  // Each report holds the summary weakly and counts only for the request it belongs to.
  auto current = [weak, run]() -> std::shared_ptr<ConversationSummary> {
    auto s = weak.lock();
    return s && s->run_ == run ? s : nullptr;
  };
  auto listener = std::make_shared<AIListener>(
      main_,
      [current](client::AiPhase phase) {
        if (auto s = current(); s && s->task_) s->state.set(Working{phase});
      },
      [current, label](std::string text) {
        auto s = current();
        if (!s || !s->task_) return;
        s->state.set(Working{client::AiPhase::writing});
        s->text.set(std::move(text));
        s->model.set(label);
        s->outdated.set(false);
      },
      [current, automatic, earlier](client::AiOutcome outcome) {
        if (auto s = current()) s->finish(std::move(outcome), automatic, earlier);
      });
  try {
    task_ = core_.summarize(threadID, automatic, fresh, listener);
  } catch (const std::exception& e) {
    task_.reset();
    state.set(Failed{e.what()});
  }
}

void ConversationSummary::finish(client::AiOutcome outcome, bool automatic,
                                 const std::optional<Shown>& earlier) {
  task_.reset();
  using O = client::AiOutcome;
  // What streamed before a request ended without its answer is half an answer, never a summary:
  // the summary on screen before it comes back, or the card is left with nothing.
  const auto bringBack = [&] {
    text.set(earlier ? earlier->text : std::string());
    model.set(earlier ? earlier->model : std::string());
    outdated.set(earlier && earlier->outdated);
  };
  // An automatic request keeps only a summary that was on screen before it; one that failed over
  // none says why, with Try Again, as a request the user made does.
  const auto fail = [&](std::string message) {
    bringBack();
    if (automatic && earlier)
      state.set(Done{});
    else
      state.set(Failed{std::move(message)});
  };
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Done>) {
          // An answer with no line in it would be an empty card: it is said, as a failure is.
          if (lines(o.text).empty()) return fail("The model's answer held no summary.");
          text.set(std::move(o.text));
          model.set(std::move(o.model));
          outdated.set(false);
          state.set(Done{});
        } else if constexpr (std::is_same_v<T, O::Failed>) {
          fail(std::move(o.message));
        } else if constexpr (std::is_same_v<T, O::NotSetUp>) {
          if (automatic)
            state.set(Hidden{});
          else
            state.set(NotSetUp{});
        } else {  // NotNeeded, Cancelled
          bringBack();
          state.set(earlier ? State{Done{}} : State{Hidden{}});
        }
      },
      outcome.value);
}

void ConversationSummary::refresh(const std::string& label) {
  if (!std::holds_alternative<Done>(*state)) return;
  std::optional<client::SummaryInfo> saved;
  try {
    saved = core_.cachedSummary(threadID);
  } catch (const std::exception& caught) {
    logFailure("cachedSummary", caught);
    return;
  }
  if (!saved || saved->current) return;
  outdated.set(true);
  start(true, false, label);
}

namespace {

using Span = ConversationSummary::Span;

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

void append(std::vector<Span>& out, std::string_view text, const Span& style) {
  if (text.empty()) return;
  if (!out.empty() && out.back().bold == style.bold && out.back().italic == style.italic &&
      out.back().code == style.code) {
    out.back().text += text;
    return;
  }
  Span span = style;
  span.text = std::string(text);
  out.push_back(std::move(span));
}

// The closing `marker` after `from`, for a run that does not start or end on a space.
size_t closing(std::string_view line, size_t from, std::string_view marker) {
  if (from >= line.size() || line[from] == ' ') return std::string_view::npos;
  for (size_t at = line.find(marker, from); at != std::string_view::npos;
       at = line.find(marker, at + 1)) {
    if (at == from || line[at - 1] == ' ' || line[at - 1] == '\\') continue;
    // "_" inside a word is a word's own, as in snake_case.
    if (marker[0] == '_' && at + marker.size() < line.size() && wordChar(line[at + marker.size()]))
      continue;
    return at;
  }
  return std::string_view::npos;
}

void parse(std::string_view line, const Span& style, std::vector<Span>& out) {
  size_t plain = 0;  // start of the literal text not yet appended
  size_t i = 0;
  const auto flush = [&](size_t upto) { append(out, line.substr(plain, upto - plain), style); };
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && std::ispunct(static_cast<unsigned char>(line[i + 1]))) {
      flush(i);
      append(out, line.substr(i + 1, 1), style);
      i += 2;
      plain = i;
      continue;
    }
    if (c == '`') {
      const size_t end = line.find('`', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        flush(i);
        Span code = style;
        code.code = true;
        append(out, line.substr(i + 1, end - i - 1), code);
        i = end + 1;
        plain = i;
        continue;
      }
    }
    // [words](address) and ![description](address): the words alone, never a link or a picture.
    if (c == '[' || (c == '!' && i + 1 < line.size() && line[i + 1] == '[')) {
      const size_t open = c == '!' ? i + 1 : i;
      const size_t close = line.find("](", open + 1);
      const size_t end = close == std::string_view::npos ? close : line.find(')', close + 2);
      if (end != std::string_view::npos &&
          line.substr(open + 1, close - open - 1).find('[') == std::string_view::npos) {
        flush(i);
        parse(line.substr(open + 1, close - open - 1), style, out);
        i = end + 1;
        plain = i;
        continue;
      }
    }
    if (c == '*' || c == '_') {
      const bool left = i == 0 || !wordChar(line[i - 1]) || c == '*';
      const bool dbl = i + 1 < line.size() && line[i + 1] == c;
      const std::string_view marker = line.substr(i, dbl ? 2 : 1);
      const size_t end = left ? closing(line, i + marker.size(), marker) : std::string_view::npos;
      if (end != std::string_view::npos) {
        flush(i);
        Span inner = style;
        (dbl ? inner.bold : inner.italic) = true;
        parse(line.substr(i + marker.size(), end - i - marker.size()), inner, out);
        i = end + marker.size();
        plain = i;
        continue;
      }
    }
    ++i;
  }
  flush(line.size());
}

}  // namespace

std::vector<Span> ConversationSummary::spans(std::string_view line) {
  std::vector<Span> out;
  parse(line, Span{}, out);
  return out;
}

std::vector<std::string> ConversationSummary::lines(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    for (std::string_view prefix : {"- ", "* ", "\u2022 "})
      if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace vorel::app
