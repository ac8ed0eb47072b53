// Triage of new mail.
#include "core/engine/ai/triage.h"

#include <fmt/format.h>

#include "core/base/text/unicode.h"
#include "core/content/mime/mime.h"
#include "core/data/store/agents/ai.h"
#include "core/engine/ai/tasks.h"

namespace vorel::ai::triage {

// The two line labels and the five category words here are repeated in kGrammar and in parse, so a
// change to one of them must be made in all three.
const std::string_view kSystem =
    "You sort incoming email for a busy person. Answer in exactly two lines:\n"
    "category: one of personal, work, finance, newsletter, notification\n"
    "needs_reply: yes or no\n"
    "\n"
    "personal is friends and family. work is clients, colleagues and projects, written by a "
    "person. finance is about money: banks, bank statements, bills, invoices, accountants, taxes "
    "and payments, whether a person or a system sent it. newsletter is subscribed or promotional "
    "content. notification is other automated mail: build and system alerts, deliveries, shop "
    "receipts, confirmations.\n"
    "needs_reply is yes only when the sender expects an answer or an action from the reader: a "
    "question, a request, an invitation that needs a response. Automated mail, newsletters and "
    "FYI messages are no.";

// The root rule fixes both the order of the lines and their labels. The doubled backslash leaves
// "\n" as two characters in the grammar text, for the grammar itself to read as a line break.
const std::string_view kGrammar =
    "root ::= \"category: \" cat \"\\nneeds_reply: \" yn\n"
    "cat ::= \"personal\" | \"work\" | \"finance\" | \"newsletter\" | \"notification\"\n"
    "yn ::= \"yes\" | \"no\"";

// Looser than kGrammar: case, outer spaces, line order and extra lines do not matter. Both labels
// must be found, and when a label is repeated its last line wins.
std::optional<Triage> parse(std::string_view answer) {
  std::optional<std::string> category;
  std::optional<bool> needs_reply;
  // The test for zero lets an empty answer through once; the break at the end of the body then
  // stops the loop.
  for (size_t start = 0; start < answer.size() || start == 0;) {
    size_t nl = answer.find('\n', start);
    if (nl == std::string_view::npos) nl = answer.size();
    const std::string line = text::ascii_lower(text::trim(answer.substr(start, nl - start)));
    start = nl + 1;
    // The label is 9 bytes long, so the value starts at index 9.
    if (line.size() > 8 && line.starts_with("category:")) {
      const std::string_view rest = text::trim(std::string_view(line).substr(9));
      // Clearing first means a later line with an unknown word cancels an earlier good one: "work"
      // followed by "other" gives no verdict.
      category.reset();
      // Matching by prefix accepts trailing words or punctuation, and "workflow" counts as work.
      // No word in the list is the start of another, so their order has no effect.
      for (std::string_view c : {"personal", "work", "finance", "newsletter", "notification"})
        if (rest.starts_with(c)) {
          category = std::string(c);
          break;
        }
    } else if (line.size() > 11 && line.starts_with("needs_reply:")) {
      // Whatever does not start with "yes" means no, including "y" and an empty value.
      needs_reply = text::trim(std::string_view(line).substr(12)).starts_with("yes");
    }
    if (nl == answer.size()) break;
  }
  if (!category || !needs_reply) return std::nullopt;
  return Triage{*category, *needs_reply};
}

std::string prompt(std::string_view from_name, std::string_view from_addr, std::string_view subject,
                   std::string_view raw) {
  const std::string body = tasks::message_text(raw);
  // The text is already cleaned and limited by message_text; this is the tighter limit for triage,
  // cut between characters. The result is a view into body, so body must live until the format
  // call is done.
  const std::string_view cut = text::cut_utf8(body, kTextLimit);
  const model::Envelope envelope = mime::parse_envelope(raw);
  // Either list header is enough to add the mailing list note under the subject.
  const bool list = envelope.list_id || envelope.list_unsubscribe;
  return fmt::format("From: {} <{}>\nSubject: {}{}\n\n{}", from_name, from_addr, subject,
                     list ? "\n(sent through a mailing list)" : "", cut);
}

// Runs from cheap to costly: one database read, then the message source, then the model, then one
// write. Leaving early with nothing to do counts as success.
asio::awaitable<Result<void>> sort(const root::Vorel& vorel, Ai& ai, const reader::SourceFn& source,
                                   model::MessageId message, Cancel cancel, OnProgress progress) {
  struct Read {
    Settings settings;
    std::optional<store::ai::Verdict> verdict;
    std::optional<store::ai::Sender> sender;
  };
  // Settings, verdict and sender are read together, so the checks below need no further database
  // access.
  auto read =
      co_await vorel.store().read_async(ai.pool(), [message](store::Connection& c) -> Result<Read> {
        Read r;
        VOREL_ASSIGN(r.settings, settings(c));
        VOREL_ASSIGN(r.verdict, store::ai::verdict(c, message));
        VOREL_ASSIGN(r.sender, store::ai::sender(c, message));
        return r;
      });
  if (!read) co_return std::unexpected(read.error());
  // No sender row means the message is gone, and a stored verdict is left as it is.
  if (!read->sender || read->verdict) co_return Result<void>();
  // Tested before the source is fetched, so the user's own mail, or a missing provider, costs no
  // fetch and no model call.
  if (read->sender->own || !read->settings.provider) co_return Result<void>();
  auto raw = co_await source(message);
  if (!raw) co_return std::unexpected(raw.error());
  Request request{std::string(kSystem),
                  prompt(read->sender->name, read->sender->address, read->sender->subject, *raw),
                  std::string(kGrammar), 20, 0};
  auto finished = co_await ai.generate(read->settings, std::move(request), std::move(progress),
                                       std::move(cancel));
  if (!finished) co_return std::unexpected(finished.error());
  // Cancelling stores nothing, so this run leaves the message unsorted and a later call can still
  // sort it.
  if (finished->cancelled()) co_return Result<void>();
  const auto verdict = parse(finished->text());
  // An unreadable answer becomes an error that quotes it, and no verdict is saved.
  if (!verdict)
    co_return std::unexpected(Error::other("the model's answer couldn't be read: " +
                                           text::debug_quoted(finished->text())));
  const std::string label = read->settings.label();
  co_return vorel.store().write([&](store::Connection& c) {
    return store::ai::save_verdict(c, message, {verdict->category, verdict->needs_reply}, label);
  });
}

}  // namespace vorel::ai::triage
