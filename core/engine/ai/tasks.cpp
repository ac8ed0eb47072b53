// Thread text for prompts, thread summaries and drafting.
#include "core/engine/ai/tasks.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/compose/body.h"
#include "core/content/mime/mime.h"
#include "core/content/rich/rich.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/agents/ai.h"
#include "core/data/when/when.h"

namespace vorel::ai::tasks {

// Builds prompts for thread summaries and email drafts and turns the model's answers into stored
// or displayable text. Raw messages are stripped of quotes and signatures, then joined into a
// transcript with a size limit that depends on the provider; without a provider the remote limit
// applies. Summaries are cached with the id of the newest message they cover, so a later run can
// reuse or extend them. Drafts are built from the compose window, the account and the thread
// answered, and aren't saved here. Both read the settings first and stop early when no provider is
// set.
std::size_t transcript_limit(const Settings& settings) {
  return settings.provider == Provider::Local ? kLocalTranscript : kRemoteTranscript;
}

// ---- Thread text ----

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A reply header or a forwarded block starts at line t (with the next line `next`).
bool quote_starts(std::string_view t, std::string_view next) {
  if (t.size() < 3) return false;
  if (t.starts_with("On ") && (t.ends_with("wrote:") || next.ends_with("wrote:"))) return true;
  // The opening word alone is too common in ordinary prose, so the verb and a closing colon must
  // also appear, together on this line or together on the next. "Op zondag schreef Mira:" is a
  // header, "Op zondag kom ik" isn't.
  const auto header = [&](std::string_view opening, std::string_view word) {
    if (!t.starts_with(opening)) return false;
    if (contains(t, word) && t.ends_with(':')) return true;
    return !next.empty() && contains(next, word) && next.ends_with(':');
  };
  // The French literal is split because the c of "crit" is a hex digit and would otherwise be read
  // as part of the escape before it.
  if (header("Op ", "schreef") || header("Le ",
                                         "a \xc3\xa9"
                                         "crit"))
    return true;
  if (t.starts_with("-----Original Message-----")) return true;
  if (t.starts_with(std::string(32, '_'))) return true;
  // Both lines are required, so a sentence that happens to begin with "From:" doesn't cut the
  // message.
  if (t.starts_with("From:") && next.starts_with("Sent:")) return true;
  return t.starts_with("Van:") && next.starts_with("Verzonden:");
}

}  // namespace

// Keeps what the sender wrote: stops at the first reply header, forwarded block or signature mark,
// skips lines quoted with ">", reduces runs of blank lines to one and caps the length.
std::string clean_text(std::string_view body) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Line ends may be CRLF. Without this a signature mark would read "-- " plus a carriage return
    // and the exact comparison below would miss it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  int blanks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = text::trim(line);
    const std::string_view next = i + 1 < lines.size() ? text::trim(lines[i + 1]) : "";
    if (quote_starts(t, next)) break;
    // Compared with the untrimmed line, since the trailing space is part of the mark; a line of
    // just two dashes is kept as text.
    if (line == "-- ") break;
    if (!t.empty()) {
      // Leaves the blank count alone, so the empty lines before and after a quoted block collapse
      // into one.
      if (t.starts_with('>')) continue;
      blanks = 0;
    } else if (++blanks > 1) {
      continue;
    }
    out += text::trim_end(line);
    out += '\n';
  }
  std::string result(text::trim(out));
  // The limit is in bytes. The cut falls between characters, and the marker comes on top, so a
  // shortened text can end up to 6 bytes over the limit.
  if (result.size() > kMessageTextLimit) {
    result.resize(text::cut_utf8(result, kMessageTextLimit).size());
    result += " [\xe2\x80\xa6]";
  }
  return result;
}

// A message without a text body gives an empty string, which callers can't tell from one that held
// only quotes.
std::string message_text(std::string_view raw) {
  auto body = mime::first_text(raw);
  return body ? clean_text(*body) : std::string();
}

// Reads the rows of the thread in one go, then fetches the sources one after another. The source
// function is held by reference and must outlive the coroutine.
asio::awaitable<Result<Thread>> load(const root::Vorel& vorel, asio::thread_pool& pool,
                                     const reader::SourceFn& source, model::ThreadId thread) {
  auto read = co_await vorel.store().read_async(
      pool, [thread](store::Connection& c) { return reader::thread_messages(c, thread); });
  if (!read) co_return std::unexpected(read.error());
  Thread out{std::move(read->first), {}};
  for (reader::ThreadMessage& row : read->second) {
    auto raw = co_await source(row.id);
    // A source that can't be fetched doesn't fail the thread: the message stays with its sender
    // and date and an empty text.
    std::string textual = raw ? message_text(*raw) : std::string();
    out.messages.push_back({std::move(row), std::move(textual)});
  }
  co_return out;
}

// Expects messages oldest first and fills the limit from the newest back, so that the latest state
// of a conversation survives. With three blocks of 100 bytes and a limit of 250, the two newest
// stay and a note says that 1 earlier message was left out.
std::string transcript(std::span<const Message> messages, std::size_t limit) {
  std::vector<std::string> kept;
  std::string note;
  std::size_t total = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    std::string block;
    block += m.row.from_name.empty()
                 ? fmt::format("From: {}\n", m.row.from_addr)
                 : fmt::format("From: {} <{}>\n", m.row.from_name, m.row.from_addr);
    if (!m.row.to_addrs.empty()) block += fmt::format("To: {}\n", m.row.to_addrs);
    if (!m.row.cc_addrs.empty()) block += fmt::format("Cc: {}\n", m.row.cc_addrs);
    // The offset is 0, so dates appear in UTC.
    block += fmt::format("Date: {}\n\n{}\n", when::format_date(m.row.date, 0), m.text);
    total += block.size();
    // The newest message is kept even if it exceeds the limit alone, so the result is empty only
    // for an empty list. The separators and the note aren't counted.
    if (total > limit && !kept.empty()) {
      // Index i is the first message that doesn't fit; it and the i older ones are left out.
      const size_t left = i + 1;
      note = fmt::format("[{} earlier message{} left out]\n", left, left == 1 ? "" : "s");
      break;
    }
    kept.push_back(std::move(block));
  }
  std::reverse(kept.begin(), kept.end());
  // Inserted after the reversal, so that the note stands above the oldest message kept.
  if (!note.empty()) kept.insert(kept.begin(), std::move(note));
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += "\n---\n\n";
    out += kept[i];
  }
  return out;
}

// ---- Summaries ----

std::string summary_system(std::string_view language) {
  return fmt::format(
      "You summarise email conversations for a busy reader. Write 2 to 5 bullet points in {}, "
      "each on its own line starting with \"- \". Always write in {}, also when the emails are in "
      "another language; keep names, places and quoted terms as they are. Cover what was decided, "
      "the current dates, times, amounts and places, and what is still open and who has to act. "
      "When something changed during the conversation, give only the latest value. Each bullet is "
      "one short sentence. Never write a bullet about what the email doesn't say. No title, no "
      "introduction, no closing remark, no bold.",
      language, language);
}

// Used when an earlier summary exists: the model gets that text and the newer messages only, yet
// must describe the whole conversation.
std::string update_system(std::string_view language) {
  return fmt::format(
      "You keep a summary of an email conversation up to date for a busy reader. You get the "
      "summary so far and the messages that arrived since. Write the summary of the whole "
      "conversation now: 2 to 5 bullet points in {}, each on its own line starting with \"- \". "
      "Always write in {}, also when the emails are in another language; keep names, places and "
      "quoted terms as they are. Cover what was decided, the current dates, times, amounts and "
      "places, and what is still open and who has to act. When a new message changes something, "
      "give only the latest value. Each bullet is one short sentence. Never write a bullet about "
      "what the email doesn't say. No title, no introduction, no closing remark, no bold.",
      language, language);
}

// Brings the different bullet marks to "- " and drops other lines, such as a title. "Summary:"
// followed by "* **Paid** on Monday" becomes "- Paid on Monday".
std::string clean_bullets(std::string_view answer) {
  std::vector<std::string> kept;
  for (size_t start = 0; start <= answer.size();) {
    size_t nl = answer.find('\n', start);
    if (nl == std::string_view::npos) nl = answer.size();
    const std::string_view line = text::trim(answer.substr(start, nl - start));
    start = nl + 1;
    std::string_view rest;
    // The line is already trimmed, so a bullet without text is a single character and ends here.
    if (line.size() < 2) continue;
    if (line.starts_with("- ") || line.starts_with("* "))
      rest = line.substr(2);
    else if (line.starts_with("\xe2\x80\xa2 "))
      rest = line.substr(4);
    else
      continue;
    kept.push_back("- " + std::string(text::trim(text::replace_all(rest, "**", ""))));
  }
  // An answer without bullets is kept whole, so that plain prose isn't lost.
  if (kept.empty()) return std::string(text::trim(answer));
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

// A thread without a saved summary is a success with an empty optional, not an error.
Result<std::optional<Summary>> cached_summary(store::Connection& conn, model::ThreadId thread) {
  VOREL_ASSIGN(auto stored, store::ai::summary(conn, thread));
  if (!stored) return std::optional<Summary>();
  return std::optional<Summary>(
      Summary{std::move(stored->text), std::move(stored->model), stored->last_message});
}

Result<void> save_summary(store::Connection& conn, model::ThreadId thread, const Summary& summary) {
  return store::ai::save_summary(conn, thread, {summary.text, summary.model, summary.last_message});
}

// Relies on the rows coming oldest first, as summarise does when it takes the last message as the
// newest.
Result<std::optional<model::MessageId>> newest_message(store::Connection& conn,
                                                       model::ThreadId thread) {
  VOREL_ASSIGN(auto read, reader::thread_messages(conn, thread));
  if (read.second.empty()) return std::optional<model::MessageId>();
  return std::optional<model::MessageId>(read.second.back().id);
}

// Goes from cheap to costly: settings and cache, then the messages, then the model. Each early
// return skips the steps after it, so with AI off no mail is loaded. An automatic run may decide
// that no summary is needed because of the setting or the thread's size; one asked for by hand
// skips both tests.
asio::awaitable<Result<SummaryResult>> summarise(const root::Vorel& vorel, Ai& ai,
                                                 const reader::SourceFn& source,
                                                 model::ThreadId thread, bool automatic, bool fresh,
                                                 OnProgress progress, Cancel cancel) {
  auto first = co_await vorel.store().read_async(
      ai.pool(),
      [thread](store::Connection& c) -> Result<std::pair<Settings, std::optional<Summary>>> {
        VOREL_ASSIGN(auto s, settings(c));
        VOREL_ASSIGN(auto cached, cached_summary(c, thread));
        return std::pair{std::move(s), std::move(cached)};
      });
  if (!first) co_return std::unexpected(first.error());
  auto& [s, stored] = *first;
  // Forgetting the cached summary makes the rest behave as if there were none: no reuse and no
  // update, but a summary of the whole thread.
  if (fresh) stored.reset();
  if (!s.provider) co_return NotSetUp{};
  if (automatic && !s.auto_summary) co_return NotNeeded{};
  auto loaded = co_await load(vorel, ai.pool(), source, thread);
  if (!loaded) co_return std::unexpected(loaded.error());
  const std::vector<Message>& messages = loaded->messages;
  if (messages.empty()) co_return NotNeeded{};
  const model::MessageId newest = messages.back().row.id;
  // Nothing has arrived since the summary was made, so it is returned without running the model.
  if (stored && stored->last_message == newest) co_return *stored;
  if (automatic && !stored) {
    std::size_t bytes = 0;
    for (const Message& m : messages) bytes += m.text.size();
    // Both limits must be undershot. Two messages of 1,000 bytes each are skipped; one of 3,000
    // bytes, or three short ones, get a summary.
    if (messages.size() < 3 && bytes < 2500) co_return NotNeeded{};
  }
  const std::size_t limit = transcript_limit(s);
  constexpr std::string_view kLanguage = "English";
  Request request;
  request.max_tokens = 500;
  request.temperature = 0;
  // The last summarised message may no longer be in the thread. The search then ends at end(), and
  // the whole thread is summarised again.
  auto found =
      stored ? std::find_if(messages.begin(), messages.end(),
                            [&](const Message& m) { return m.row.id == stored->last_message; })
             : messages.end();
  if (found != messages.end()) {
    request.system = update_system(kLanguage);
    request.user = fmt::format("Conversation: {}\n\nSummary so far:\n{}\n\nNew messages:\n\n{}",
                               loaded->subject, stored->text,
                               transcript(std::span(found + 1, messages.end()), limit));
  } else {
    request.system = summary_system(kLanguage);
    request.user =
        fmt::format("Conversation: {}\n\n{}", loaded->subject, transcript(messages, limit));
  }
  // Repeated at the very end, after the mail text, which may be in another language.
  request.user += fmt::format("\n\nWrite the summary in {}.", kLanguage);
  auto finished =
      co_await ai.generate(s, std::move(request), std::move(progress), std::move(cancel));
  if (!finished) co_return std::unexpected(finished.error());
  if (finished->cancelled()) co_return Cancelled{};
  // Carries the newest id from before the generation. A message that arrives meanwhile isn't
  // covered, and the next run sees a different newest id and updates the summary.
  Summary made{clean_bullets(finished->text()), s.label(), newest};
  // Named and moved: GCC 12 destroys a lambda made inside a co_await expression twice.
  auto save = [thread, made](store::Connection& c) { return save_summary(c, thread, made); };
  // A failed save is returned as an error, even though the summary itself was made.
  auto saved = co_await vorel.store().write_async(ai.pool(), std::move(save));
  if (!saved) co_return std::unexpected(saved.error());
  co_return made;
}

// ---- Drafting ----

namespace {

// Common short words of a language, in lower case because they are compared with lower-cased text.
struct Language {
  std::string_view name;
  std::array<std::string_view, 20> words;
};

// Some words stand in several lists, such as "we" in English and Dutch; they count for each, so
// only the other words can decide between those languages.
const std::array<Language, 5> kLanguages = {{
    {"English", {"the",  "and",  "is",   "to",  "of",   "you", "we",  "it", "for", "that",
                 "this", "with", "have", "are", "will", "i",   "can", "be", "on",  "thanks"}},
    {"Dutch", {"de", "het", "een",  "en",   "van", "ik",     "je",  "we",   "dat",     "niet",
               "op", "met", "voor", "zijn", "wij", "jullie", "ook", "maar", "bedankt", "graag"}},
    {"French", {"le",   "la",  "les", "et",  "est",  "un",   "une", "je", "vous",  "nous",
                "pour", "que", "pas", "sur", "avec", "dans", "ce",  "il", "merci", "bonjour"}},
    {"German",
     {"der",        "die", "das", "und",  "ist", "ich",   "sie",   "wir",  "nicht", "mit",
      "f\xc3\xbcr", "auf", "ein", "eine", "zu",  "danke", "bitte", "auch", "sind",  "haben"}},
    {"Spanish",
     {"el",   "los", "las", "y",       "es",   "que",  "en",   "un",  "una",         "por",
      "para", "con", "no",  "gracias", "hola", "pero", "como", "muy", "est\xc3\xa1", "lo"}},
}};

// Gives an empty string for blank input, which draft_request uses to tell whether there is a first
// name.
std::string first_word(std::string_view s) {
  auto words = text::split_space(s);
  return words.empty() ? std::string() : std::string(words.front());
}

}  // namespace

// Counts how many words of the input are in each list, repeats included. "Thanks, can you send it"
// scores 4 for English and 0 for the rest.
std::optional<std::string> guess_language(std::string_view input) {
  const std::string lower = text::to_lower(input);
  std::array<int, kLanguages.size()> counts{};
  std::string word;
  // Closes the current word: adds its hits and empties it, doing nothing when separators follow
  // each other.
  const auto count = [&] {
    if (word.empty()) return;
    for (size_t l = 0; l < kLanguages.size(); ++l)
      counts[l] += static_cast<int>(
          std::count(kLanguages[l].words.begin(), kLanguages[l].words.end(), word));
    word.clear();
  };
  // Any character that isn't a letter ends a word, so "can't" counts as "can" and "t".
  for (size_t i = 0; i < lower.size();) {
    const text::Utf8Char c = text::decode_utf8(lower, i);
    if (u_isUAlphabetic(static_cast<UChar32>(c.value)))
      word.append(lower, i, c.length);
    else
      count();
    i += c.length;
  }
  // The input may end in a letter, with no separator to close the last word.
  count();
  // Indexes into kLanguages; a language added there needs its index here.
  std::array<size_t, kLanguages.size()> order{0, 1, 2, 3, 4};
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return counts[a] > counts[b]; });
  // Needs two hits and a clear lead. A lone "we" gives English and Dutch one each, so no language
  // is guessed.
  if (counts[order[0]] >= 2 && counts[order[0]] > counts[order[1]])
    return std::string(kLanguages[order[0]].name);
  return std::nullopt;
}

// Puts the fixed rules into the system text and the conversation, the started text and the notes
// into the user text. The limit applies to the transcript only; the message to answer is added
// again in full.
Request draft_request(const model::Compose& compose, std::string_view instruction,
                      const DraftContext& context, std::size_t limit) {
  const std::string first_name = first_word(context.display_name);
  const std::string writer = first_name.empty() ? "The writer" : first_name;
  const std::string sender = context.display_name.empty()
                                 ? context.address
                                 : fmt::format("{} <{}>", context.display_name, context.address);
  const std::string written = compose::written(compose.body, context.signature);
  const std::string notes(text::trim(instruction));
  std::vector<std::string> names;
  // Only recipients with a name are counted for the greeting, so an address without one doesn't
  // change its wording.
  for (const compose::Address& a : compose::parse_addresses(compose.to))
    if (!a.name.empty()) names.push_back(first_word(a.name));
  std::string greeting = "a greeting";
  if (names.size() == 1) greeting = fmt::format("a greeting to {}", names[0]);
  if (names.size() == 2) greeting = fmt::format("a greeting to {} and {}", names[0], names[1]);
  if (names.size() >= 3) greeting = "a greeting to everyone";

  std::string user;
  std::optional<std::string> language;
  if (context.thread) {
    const Thread& t = *context.thread;
    user += fmt::format("The conversation, \"{}\":\n\n{}\n\n", t.subject,
                        transcript(t.messages, limit));
    user +=
        fmt::format("The reply goes to: {}\n\n", compose.to.empty() ? "the sender" : compose.to);
    if (!t.messages.empty()) {
      // Starts from the newest message and switches to the one being replied to when the thread
      // holds it, so there is always a message to answer in a thread that isn't empty.
      const Message* answer = &t.messages.back();
      if (compose.replying_to)
        for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it)
          if (it->row.id == *compose.replying_to) {
            answer = &*it;
            break;
          }
      user +=
          fmt::format("The message to answer, from {}:\n{}\n\n",
                      answer->row.from_name.empty() ? answer->row.from_addr : answer->row.from_name,
                      answer->text);
      // The language of the message answered comes first. If it can't be guessed, the notes and
      // the text already written decide.
      language = guess_language(answer->text);
    }
  } else {
    user += fmt::format("A new email.\nTo: {}\nSubject: {}\n\n", compose.to, compose.subject);
  }
  if (!language) language = guess_language(fmt::format("{} {}", notes, rich::to_text(written)));

  // Stays in place when no language was recognised; comparing an empty optional with a name is
  // false, so none of the lines below applies.
  std::string closing = "a short closing in the email's language";
  if (language == "Spanish") closing = "\"Saludos,\"";
  if (language == "French") closing = "\"Bien \xc3\xa0 vous,\"";
  // The literal is split before the e, which is a hex digit and would be taken into the escape.
  if (language == "German")
    closing =
        "\"Viele Gr\xc3\xbc\xc3\x9f"
        "e,\"";
  if (language == "Dutch") closing = "\"Groeten,\"";
  if (language == "English") closing = "\"Best,\"";
  std::string end_line;
  // With a signature the name would appear twice, so the model is told to leave it out. Without
  // one it signs with the first name, if the account has one.
  if (!text::trim(context.signature).empty())
    end_line = fmt::format("End with {} and no name: Vorel adds the signature below it.", closing);
  else if (!first_name.empty())
    end_line = fmt::format("End with {} and the name {}.", closing, first_name);
  else
    end_line = fmt::format("End with {}.", closing);
  std::string sentence =
      "Write in the language of the message to answer, or of the notes when there is none.";
  std::string tail;
  // A recognised language is named outright, here and once more in the tail, in place of the
  // general rule.
  if (language) {
    sentence = fmt::format(
        "Write the email in {}, whatever language the notes are in, unless the notes ask for "
        "another language.",
        *language);
    tail = fmt::format("\n\nWrite the whole email in {}.", *language);
  }
  Request request;
  request.system = fmt::format(
      "You write emails on behalf of {}. Write only the body of the email: {}, the message, and a "
      "closing. {} {} Match the tone of the conversation. Keep it short and concrete. Say "
      "everything the instructions ask for: when they say to ask something, ask it as a question. "
      "Never invent facts, dates, prices or promises that the instructions and the conversation "
      "don't give; write a placeholder in square brackets, like [time], instead. Plain text, no "
      "subject line, no markdown.",
      sender, greeting, end_line, sentence);
  // Text already in the compose window is given as plain text to be worked into the email, not as
  // an example.
  if (!written.empty())
    user += fmt::format(
        "{} started writing this; turn it into the email, keeping what it says:\n{}\n\n", writer,
        rich::to_text(written));
  if (notes.empty())
    user += context.thread ? "Write a fitting reply." : "Write the email.";
  else
    user += fmt::format("{}'s notes on what the email must say (follow them, don't quote them): {}",
                        writer, notes);
  // Last, so that the language instruction is the final thing the model reads.
  user += tail;
  request.user = std::move(user);
  request.max_tokens = 700;
  // A little variation, where summaries use 0.
  request.temperature = 0.3f;
  return request;
}

// Gathers what draft_request needs: the account, the thread when this is a reply, and the limit
// for the provider. The finished text is returned to the caller and not stored.
asio::awaitable<Result<DraftResult>> draft(const root::Vorel& vorel, Ai& ai,
                                           const reader::SourceFn& source, model::Compose compose,
                                           std::string instruction, OnProgress progress,
                                           Cancel cancel) {
  auto s = co_await vorel.store().read_async(ai.pool(),
                                             [](store::Connection& c) { return settings(c); });
  if (!s) co_return std::unexpected(s.error());
  if (!s->provider) co_return NotSetUp{};
  struct Read {
    DraftContext context;
    std::optional<model::ThreadId> thread;
  };
  auto read = co_await vorel.store().read_async(
      ai.pool(), [&compose](store::Connection& c) -> Result<Read> {
        Read r;
        // Without an account the context keeps empty strings, and the request then speaks of "The
        // writer".
        if (compose.account_id) {
          VOREL_ASSIGN(auto account, store::accounts::account(c, *compose.account_id));
          r.context.display_name = account.display_name;
          r.context.address = account.address;
          r.context.signature = account.signature;
        }
        if (compose.replying_to) {
          VOREL_ASSIGN(r.thread, store::ai::thread_of(c, *compose.replying_to));
        }
        return r;
      });
  if (!read) co_return std::unexpected(read.error());
  // With no thread found, draft_request takes its path for a new email.
  if (read->thread) {
    auto loaded = co_await load(vorel, ai.pool(), source, *read->thread);
    if (!loaded) co_return std::unexpected(loaded.error());
    read->context.thread = std::move(*loaded);
  }
  Request request = draft_request(compose, instruction, read->context, transcript_limit(*s));
  auto finished =
      co_await ai.generate(*s, std::move(request), std::move(progress), std::move(cancel));
  if (!finished) co_return std::unexpected(finished.error());
  if (finished->cancelled()) co_return Cancelled{};
  // The answer only ever lands in the compose window, as text.
  co_return DraftResult(rich::escape(text::trim(finished->text())));
}

}  // namespace vorel::ai::tasks
