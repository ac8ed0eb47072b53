// Reply, reply to all and forward: the recipients, subject, references and body of the draft,
// read from the message row, its account and the raw message.
#include "core/content/compose/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/compose/body.h"
#include "core/content/gmime/gmime.h"
#include "core/content/mime/mime.h"
#include "core/content/rich/rich.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/when/when.h"

namespace vorel::compose {
namespace {

// own must already be in lower case, since only the address in the list is lowered here. The list
// is taken by value, so the caller's copy stays whole for later use.
std::vector<Address> without(std::vector<Address> pairs, const std::string& own) {
  std::erase_if(pairs, [&](const Address& a) { return text::to_lower(a.address) == own; });
  return pairs;
}

// The forwarded text keeps its lines but not the CR of CRLF line ends, which the editor would
// otherwise show as stray characters; the quote of a reply drops them the same way.
std::string forwarded_block(const std::vector<Address>& from, const std::string& date,
                            const model::Envelope& envelope, std::string_view text) {
  std::string lines(text::trim_end(text));
  // The search goes on from the erased CR, where the LF now stands, so the text is walked once.
  for (size_t at = 0; (at = lines.find("\r\n", at)) != std::string::npos;) lines.erase(at, 1);
  // The fields and the text are plain text going into a body of markup, so the finished block is
  // escaped as a whole.
  return rich::escape(fmt::format("{}\nFrom: {}\nDate: {}\nSubject: {}\nTo: {}\n\n{}",
                                  kForwardedLine, format_addresses(from), date, envelope.subject,
                                  envelope.to_addrs, lines));
}

}  // namespace

Result<model::Compose> reply(store::Connection& conn, model::MessageId id, std::string_view raw,
                             ReplyMode mode, int64_t utc_offset) {
  VOREL_ASSIGN(auto row, store::lookups::message_account_date(conn, id));
  auto [account_id, date] = row;
  VOREL_ASSIGN(model::Account account, store::accounts::account(conn, account_id));
  std::string own = text::to_lower(account.address);

  // The raw bytes are read twice: GMime gives the address lists as pairs, parse_full the subject,
  // ids and body text.
  auto message = gmime::parse_message(raw);
  if (!message) return std::unexpected(Error::other("could not read the message"));
  auto [envelope, body] = mime::parse_full(raw, "");
  auto from = mailboxes_of(g_mime_message_get_from(message.get()));
  auto reply_to = mailboxes_of(g_mime_message_get_reply_to(message.get()));
  auto to = mailboxes_of(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO));
  auto cc = mailboxes_of(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC));
  // The date comes from the stored message row, not from the message's own Date field.
  std::string when = when::format_date(date, utc_offset);

  model::Compose draft;
  draft.account_id = account_id;
  std::string block;
  if (mode == ReplyMode::Forward) {
    draft.subject = prefixed(envelope.subject, "Fwd");
    block = forwarded_block(from, when, envelope, body.text);
    // A forward starts no reply: To, in_reply_to and replying_to stay unset, and the references
    // hold just the original's id.
    if (envelope.message_id) draft.references = {*envelope.message_id};
  } else {
    // Reply-To, when present, takes the place of From.
    std::vector<Address> recipients = reply_to.empty() ? from : reply_to;
    // Answering one's own sent message goes to its recipients, not back to oneself.
    for (const auto& sender : from) {
      if (text::to_lower(sender.address) != own) continue;
      auto others = without(to, own);
      // A message sent only to oneself has no others, and the recipients chosen above stay.
      if (!others.empty()) recipients = std::move(others);
      break;
    }
    draft.to = format_addresses(recipients);
    if (mode == ReplyMode::ReplyAll) {
      // Starting with the recipients keeps a To address out of Cc. If carl wrote to ann and me
      // with Cc to Ann and bob, To is carl and Cc becomes ann, bob: the second Ann is dropped
      // because the keys are in lower case.
      std::vector<std::string> seen;
      for (const auto& r : recipients) seen.push_back(text::to_lower(r.address));
      std::vector<Address> copies;
      auto collected = without(to, own);
      auto more = without(cc, own);
      collected.insert(collected.end(), more.begin(), more.end());
      for (auto& pair : collected) {
        std::string key = text::to_lower(pair.address);
        // The lookup must come before the key is added, or each address would find itself and Cc
        // would stay empty.
        bool repeated = std::find(seen.begin(), seen.end(), key) != seen.end();
        seen.push_back(std::move(key));
        if (!repeated) copies.push_back(std::move(pair));
      }
      draft.cc = format_addresses(copies);
    }
    draft.subject = prefixed(envelope.subject, "Re");
    draft.in_reply_to = envelope.message_id;
    draft.references = envelope.references;
    // The original's id goes last, after its own references, so the thread reads from oldest to
    // newest.
    if (envelope.message_id) draft.references.push_back(*envelope.message_id);
    draft.replying_to = id;
    std::string name;
    // A sender without a name is shown by address; with no From at all the name stays empty.
    if (!from.empty()) name = from.front().name.empty() ? from.front().address : from.front().name;
    block = fmt::format("On {}, {} wrote:\n{}", when, rich::escape(name), quote(body.text));
  }
  draft.body = opening(account.signature, block);
  return draft;
}

}  // namespace vorel::compose
