// Filing of meeting replies: when the user organizes a meeting, a guest's reply mail that carries
// nothing but the answer goes from the inbox to the archive, once, with one undo token for each
// pass. A reply with anything a person wrote stays. The mail engine runs a pass once per round
// and announces its result (filing.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/filing.h"
#include "core/protocols/calendar/filing/filing.h"

namespace vorel::root {
class Vorel;
}
namespace vorel::calendar::invitation {
struct Invitation;
}

namespace vorel::calendar::filing {

// What happens to one reply: archived, left for good, or judged again next pass.
enum class Verdict { File, Keep, Wait };

// The calendar program that wrote a reply, by its PRODID.
enum class Producer { Exchange, Google, Apple, Own, Other };

// The sender of Google Calendar's notification mails.
inline constexpr std::string_view kGoogleNotifications = "calendar-notification@google.com";

// Replies younger than this, whose meeting is not yet known as the user's, are judged again.
inline constexpr int64_t kWaitSeconds = 86'400;

// One pass for the account: judges its unsettled replies and archives those that only answer.
// None when filing is off or nothing was archived.
Result<std::optional<Filed>> file_new(const root::Vorel& vorel, vorel::model::AccountId account,
                                      int64_t now);

// The verdict on one reply, on a reader connection.
Result<Verdict> verdict(store::Connection& conn, const blobs::Blobs& blobs,
                        const vorel::model::Account& account,
                        const store::filing::UnsettledReply& reply, int64_t now, model::Zone zone);

// Whether the message's visible body says nothing beyond the answer the reply carries.
bool answer_only(std::string_view raw, const invitation::Invitation& reply,
                 const std::vector<model::EventData>& stored);

// The producer named by a PRODID.
Producer producer_of(std::string_view prodid);

// Whether `text` is exactly what the producer writes for a bare answer.
bool wrote(Producer producer, std::string_view text, const invitation::Invitation& reply,
           const std::vector<model::EventData>& stored);

// Whether every word `shown` shows, `extra` words aside, is a word of `text`, each occurrence
// covered by one of its own.
bool shows_only(std::string_view shown, std::string_view text,
                std::span<const std::string_view> extra);

// Lower-cased words of letters and digits; tokens holding "://" are links and left out.
std::vector<std::string> words(std::string_view text);

// Whether the text shows no character: white space and zero-width characters only.
bool blank(std::string_view text);

// The plain text of HTML, with the texts of adjacent elements kept apart.
std::string html_text(std::string_view html);

// The first word of the sender's name, else the sender's address.
std::string first_name(const store::filing::UnsettledReply& reply);

}  // namespace vorel::calendar::filing
