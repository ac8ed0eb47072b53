// The sample mailbox: a data folder filled with one synthetic account (an IMAP account without a
// host, which never syncs) holding a few thousand generated conversations, so that the app shows
// a full inbox without any server. Most bodies are synthetic ("synth:" blobs); some are stored
// MIME messages with HTML, quoted replies or attachments, made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/root/vorel.h"

namespace vorel::synth {

// The sample account's address; a folder whose only account is a synthetic one with this
// address holds the sample.
inline constexpr std::string_view kSampleAddress = "you@example.org";

struct SampleOptions {
  // Unix seconds of the newest mail's arrival (a few minutes after it); dates reach back about
  // a year from here.
  int64_t now = 0;
  // Conversations to make; the same count and `now` always give the same mail.
  std::size_t threads = 3500;
};

struct SampleReport {
  bool created = false;  // false: the sample was there already and nothing was written
  std::size_t threads = 0;
  std::size_t messages = 0;
};

// Fills the opened folder with the sample when it holds no account; does nothing when it holds
// the sample already. A folder with any other account is refused before anything is written:
// "this folder holds the account <address>; the sample goes only into a folder without accounts".
// The account, its mailboxes, the VIPs and every message go in one write transaction, so a
// failure leaves no half sample (only blobs for the collector).
Result<SampleReport> fill_sample(const root::Vorel& core, const SampleOptions& options);

// One message of the sample's Maildir, with what a search for it reads.
struct MaildirEntry {
  std::filesystem::path file;
  std::string folder;                   // "INBOX", "Sent" or "Archive"
  std::string from;                     // the sender's address
  std::vector<std::string> recipients;  // the To and Cc addresses
  std::string subject;
  int64_t date = 0;
  std::string text;  // the body's own plain text (of a reply, with the text it quotes)
  bool attachment = false;
  std::size_t thread = 0;  // the conversation's number, from 0
};

// The sample's conversations (without the invitations), drawn as fill_sample draws them, written
// as a Maildir++ tree into `dir`, which must not exist yet: INBOX at its root, ".Sent" and
// ".Archive" beside it, at most `limit` messages. Each file is named by its message's number, so
// its name sorts in the order drawn. For the benchmarks, which import it or serve it over IMAP.
Result<std::vector<MaildirEntry>> write_maildir(const std::filesystem::path& dir,
                                                const SampleOptions& options, std::size_t limit);

}  // namespace vorel::synth
