// The sample mailbox: a data folder filled with one synthetic account (an IMAP account without a
// host, which never syncs) holding a few thousand generated conversations, so that the app shows
// a full inbox without any server. Most bodies are synthetic ("synth:" blobs); some are stored
// MIME messages with HTML, quoted replies or attachments, made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace vorel::synth
