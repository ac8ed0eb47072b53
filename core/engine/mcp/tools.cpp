// The seven tools: search, read_thread and list_mailboxes read; archive, label and snooze act on
// one thread through the engine, with undo, exactly as the user's own action would; create_draft
// leaves a draft for the user. Agents' arguments are data: ids are checked against the grants of
// the account they belong to, and search text goes through the search language's parser.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/actions/actions.h"
#include "core/content/compose/reply.h"
#include "core/content/mime/mime.h"
#include "core/content/reader/reader.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/search/lists.h"
#include "core/data/store/search/query.h"
#include "core/data/when/when.h"
#include "core/engine/mcp/tools.h"
#include "core/protocols/providers/providers.h"

namespace vorel::mcp {

namespace {

using store::agents::Grant;

constexpr std::size_t kBodyChars = 20000;

// The first `limit` characters of the text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count)
    i += std::max<std::size_t>(1, text::decode_utf8(text, i).length);
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The search limit: 1 for 0, 50 above 50, 20 for anything not a non-negative integer.
std::size_t search_limit(const Json& arguments) {
  if (!arguments.is_object()) return 20;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return 20;
  if (it->is_number_unsigned()) return std::clamp<uint64_t>(it->get<uint64_t>(), 1, 50);
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return std::clamp<int64_t>(it->get<int64_t>(), 1, 50);
  return 20;
}

// Whether the member is a JSON integer that fits a signed 64-bit number.
std::optional<int64_t> integer(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// A failure in our words, then the reason, which holds an outside party's words (a server's, a
// provider's): those go inside a frame of their own, as mail does.
Outcome failed_with(std::string_view ours, std::string_view reason) {
  auto framed = untrusted(reason, Source::Said);
  if (!framed) return std::unexpected(std::move(framed.error()));
  return std::unexpected(fmt::format("{} {}", ours, *framed));
}

}  // namespace

std::expected<int64_t, std::string> arg_i64(const Json& arguments, std::string_view key) {
  if (auto value = integer(arguments, key)) return *value;
  return std::unexpected(fmt::format("{} is required and must be a number", key));
}

std::string arg_str(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string iso(int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00Z";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

asio::awaitable<Outcome> search_tool(const Ctx& ctx, int64_t agent, const Json& arguments) {
  auto query = search::query::parse(arg_str(arguments, "query"));
  if (!query) co_return std::unexpected(query.error().text());
  const std::size_t limit = search_limit(arguments);
  const int64_t now = ctx.engine->clock().unix_now();
  auto job = [q = std::move(*query), limit, now,
              agent](store::Connection& conn) -> Result<std::vector<search::ThreadRow>> {
    VOREL_ASSIGN(auto rows, search::query_page(conn, q, now, calendar::tz::here(), 0, 2 * limit));
    std::vector<search::ThreadRow> kept;
    for (auto& row : rows) {
      if (kept.size() >= limit) break;
      auto held = store::agents::has_grant(conn, agent, row.account_id, Grant::Read);
      if (held && *held) kept.push_back(std::move(row));
    }
    return kept;
  };
  auto rows = co_await store_read(ctx, std::move(job));
  if (!rows) co_return std::unexpected(rows.error().text());
  if (rows->empty()) co_return std::string("No matching threads.");
  // Each row's fields from outside stand between Vorel's own words, which stay as written.
  Pieces text;
  for (const auto& row : *rows) {
    if (!text.text().empty()) text.own("\n");
    text.own(fmt::format("thread_id {} | {} | from ", row.thread_id.value, iso(row.date)))
        .outside(row.from_name)
        .own(" <")
        .outside(row.from_addr)
        .own("> | ")
        .outside(row.subject)
        .own(fmt::format(" | {} message(s){}{}\n  ", row.message_count,
                         row.unread_count > 0 ? " | unread" : "",
                         row.has_attachments ? " | attachments" : ""))
        .outside(row.snippet);
  }
  co_return untrusted(text);
}

asio::awaitable<Outcome> read_thread_tool(const Ctx& ctx, int64_t agent, const Json& arguments) {
  auto thread = arg_i64(arguments, "thread_id");
  if (!thread) co_return std::unexpected(thread.error());
  auto account = co_await thread_account(ctx, *thread);
  if (!account) co_return std::unexpected(account.error());
  if (auto allowed = co_await check_grant(ctx, agent, *account, Grant::Read); !allowed)
    co_return std::unexpected(allowed.error());
  const model::ThreadId id{*thread};
  auto job = [id](store::Connection& conn) { return reader::thread_messages(conn, id); };
  auto messages = co_await store_read(ctx, std::move(job));
  if (!messages) co_return std::unexpected(messages.error().text());
  Pieces text;
  text.own(fmt::format("Thread {}: ", *thread)).outside(messages->first).own("\n");
  // A body that could not be fetched is said to be missing, never given as empty: the agent
  // would take it for a mail with nothing in it.
  std::vector<int64_t> missing;
  std::string first_failure;
  for (const auto& message : messages->second) {
    // Each message may be fetched from its server: nothing more once the agent has gone.
    if (stopped(ctx)) co_return std::unexpected(std::string(kStopped));
    auto source = co_await providers::message_source(ctx.vorel, *ctx.pool, message.id,
                                                     ctx.engine->options().context);
    text.own(fmt::format("\n--- message {} | {} | from ", message.id.value, iso(message.date)))
        .outside(message.from_name)
        .own(" <")
        .outside(message.from_addr)
        .own("> | to ")
        .outside(message.to_addrs);
    if (!message.cc_addrs.empty()) text.own(" | cc ").outside(message.cc_addrs);
    text.own("\n");
    if (source) {
      text.outside(text::trim(first_chars(mime::parse_full(*source, "").second.text, kBodyChars)));
    } else {
      // The reason may hold the server's own words: it stays inside the thread's frame (and when
      // no body came at all, inside a frame of its own).
      text.own("[Vorel could not fetch the body of this message: ")
          .outside(source.error().text())
          .own("]");
      if (missing.empty()) first_failure = source.error().text();
      missing.push_back(message.id.value);
    }
    text.own("\n");
  }
  if (!missing.empty() && missing.size() == messages->second.size())
    co_return failed_with(
        fmt::format("Vorel could not fetch the body of any message in thread {}:", *thread),
        first_failure);
  auto framed = untrusted(text);
  if (!framed || missing.empty()) co_return framed;
  co_return fmt::format(
      "{}\nVorel could not fetch the body of {} of the thread's {} messages ({}); each says why in "
      "its place.",
      *framed, missing.size(), messages->second.size(), fmt::join(missing, ", "));
}

asio::awaitable<Outcome> list_mailboxes_tool(const Ctx& ctx, int64_t agent) {
  auto job = [agent](store::Connection& conn) -> Result<Pieces> {
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    Pieces text;
    for (const auto& account : accounts) {
      auto held = store::agents::has_grant(conn, agent, account.id, Grant::Read);
      if (!held || !*held) continue;
      text.own(fmt::format("account_id {} | ", account.id.value))
          .outside(account.address)
          .own(fmt::format(" ({})\n", account.provider_label()));
      VOREL_ASSIGN(auto mailboxes, store::accounts::mailboxes(conn, account.id));
      for (const auto& mailbox : mailboxes) {
        text.own(fmt::format("  mailbox_id {} | ", mailbox.id.value)).outside(mailbox.name);
        if (mailbox.role) text.own(fmt::format(" [{}]", model::to_text(*mailbox.role)));
        text.own("\n");
      }
    }
    return text;
  };
  auto text = co_await store_read(ctx, std::move(job));
  if (!text) co_return std::unexpected(text.error().text());
  if (text->text().empty()) co_return std::string("No accounts this agent may read.");
  // Addresses and mailbox names are the servers' words: framed as mail is, a folder's name can
  // no more speak as Vorel than a mail can.
  co_return untrusted(*text, Source::Servers);
}

asio::awaitable<Outcome> thread_action_tool(const Ctx& ctx, int64_t agent, std::string_view tool,
                                            const Json& arguments) {
  auto thread = arg_i64(arguments, "thread_id");
  if (!thread) co_return std::unexpected(thread.error());
  auto account = co_await thread_account(ctx, *thread);
  if (!account) co_return std::unexpected(account.error());
  if (auto allowed = co_await check_grant(ctx, agent, *account, Grant::Organize); !allowed)
    co_return std::unexpected(allowed.error());
  const model::ThreadId id{*thread};
  std::optional<actions::Action> action;
  if (tool == "archive") {
    action = actions::Action::Archive{};
  } else if (tool == "label") {
    auto mailbox = arg_i64(arguments, "mailbox_id");
    if (!mailbox) co_return std::unexpected(mailbox.error());
    // Only Gmail has labels to add; the label list of other accounts' threads names folders.
    auto job = [id, account =
                        *account](store::Connection& conn) -> Result<std::vector<actions::Label>> {
      VOREL_ASSIGN(auto owner, store::accounts::account(conn, account));
      if (owner.kind != model::AccountKind::Gmail) return std::vector<actions::Label>{};
      return actions::labels(conn, id);
    };
    auto labels = co_await store_read(ctx, std::move(job));
    if (!labels) co_return std::unexpected(labels.error().text());
    const model::MailboxId target{*mailbox};
    const bool own_label = std::any_of(labels->begin(), labels->end(),
                                       [&](const auto& label) { return label.id == target; });
    if (own_label)
      action = actions::Action::AddLabel{target};
    else
      action = actions::Action::MoveTo{target};
  } else {
    const std::string phrase = arg_str(arguments, "until");
    const int64_t now = std::max<int64_t>(0, ctx.engine->clock().unix_now());
    auto at = when::parse(phrase, now, when::Zone::fixed(local_offset()));
    if (!at)
      co_return std::unexpected(fmt::format("can't read {} as a time", text::debug_quoted(phrase)));
    action = actions::Action::Snooze{*at};
  }
  auto engine = ctx.engine;
  auto job = [engine, id, action = *action]() {
    const model::ThreadId threads[] = {id};
    return engine->perform(threads, action, actions::Context::Inbox{});
  };
  auto tokens = co_await blocking(ctx, std::move(job));
  if (!tokens) co_return std::unexpected(tokens.error().text());
  if (tokens->empty())
    co_return fmt::format(
        "Nothing to change: thread {} is not in the inbox, or already has that label.", *thread);
  co_return fmt::format("Done: {} thread {}.", tool, *thread);
}

asio::awaitable<Outcome> create_draft_tool(const Ctx& ctx, int64_t agent, const Json& arguments) {
  model::Compose draft;
  auto& pool = *ctx.pool;
  if (auto reply_to = integer(arguments, "reply_to_thread_id")) {
    auto account = co_await thread_account(ctx, *reply_to);
    if (!account) co_return std::unexpected(account.error());
    if (auto allowed = co_await check_grant(ctx, agent, *account, Grant::Draft); !allowed)
      co_return std::unexpected(allowed.error());
    const model::ThreadId thread{*reply_to};
    auto newest_job = [thread](store::Connection& conn) {
      return store::lookups::newest_message(conn, thread);
    };
    auto newest = co_await store_read(ctx, std::move(newest_job));
    if (!newest) co_return std::unexpected(newest.error().text());
    if (stopped(ctx)) co_return std::unexpected(std::string(kStopped));
    auto source =
        co_await providers::message_source(ctx.vorel, pool, *newest, ctx.engine->options().context);
    if (!source)
      co_return failed_with(
          fmt::format("Vorel could not fetch the message thread {} is answered from:", *reply_to),
          source.error().text());
    const int64_t offset = local_offset();
    auto reply_job = [id = *newest, raw = std::move(*source), offset](store::Connection& conn) {
      return compose::reply(conn, id, raw, compose::ReplyMode::ReplyAll, offset);
    };
    auto reply = co_await store_read(ctx, std::move(reply_job));
    if (!reply) co_return std::unexpected(reply.error().text());
    draft = std::move(*reply);
    draft.body = arg_str(arguments, "body") + draft.body;
  } else {
    std::optional<model::AccountId> chosen;
    if (auto given = integer(arguments, "account_id")) {
      chosen = model::AccountId{*given};
    } else {
      auto job = [agent](store::Connection& conn) -> Result<std::optional<model::AccountId>> {
        VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
        for (const auto& account : accounts) {
          if (account.smtp_host.empty()) continue;
          auto held = store::agents::has_grant(conn, agent, account.id, Grant::Draft);
          if (held && *held) return account.id;
        }
        return std::nullopt;
      };
      auto found = co_await store_read(ctx, std::move(job));
      if (!found) co_return std::unexpected(found.error().text());
      if (!*found) co_return std::unexpected("No account this agent may write drafts in.");
      chosen = **found;
    }
    if (auto allowed = co_await check_grant(ctx, agent, *chosen, Grant::Draft); !allowed)
      co_return std::unexpected(allowed.error());
    draft.account_id = *chosen;
    draft.body = arg_str(arguments, "body");
  }
  for (auto [key, field] : {std::pair{"to", &draft.to}, std::pair{"cc", &draft.cc},
                            std::pair{"subject", &draft.subject}})
    if (auto value = arg_str(arguments, key); !value.empty()) *field = std::move(value);
  draft.bcc.clear();
  draft.attachments.clear();
  auto engine = ctx.engine;
  auto job = [engine, draft]() { return engine->save_draft(draft); };
  auto saved = co_await blocking(ctx, std::move(job));
  if (!saved) co_return std::unexpected(saved.error().text());
  ctx.sink(engine::Event{engine::event::AgentDraft{*saved, draft.subject}});
  co_return fmt::format("Draft {} saved in Vorel for the user to review. It has not been sent.",
                        *saved);
}

}  // namespace vorel::mcp
