// Reading Microsoft Graph's JSON into the mail model: times, addresses, recipient lists and the
// items of a folder's delta query; percent-encoding for Graph URLs; and the wording of Graph
// and Microsoft sign-in failures. Pure functions; nothing here touches the network or the store.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/accounts/graph.h"

namespace vorel::graph {

using json = nlohmann::json;

// The message fields every delta query asks for, in this order.
inline constexpr std::string_view kDeltaFields =
    "subject,from,toRecipients,ccRecipients,receivedDateTime,isRead,isDraft,flag,hasAttachments,"
    "internetMessageId,conversationId,bodyPreview";

// (name, address) of a Graph recipient object's "emailAddress"; each empty when absent.
std::pair<std::string, std::string> address(const json& value);
// A recipient array as one line: "Name <addr>" or the bare address when the name is empty or
// the address itself, joined by ", ". Anything but an array gives "".
std::string recipients(const json& value);

// A Graph time such as 2024-03-05T09:30:00Z (or with an offset, or a fraction of a second) as
// unix seconds; none when it cannot be read.
std::optional<int64_t> parse_time(std::string_view text);

// Every byte but ASCII letters, digits and "-", ".", "_", "~" as "%XX" (upper-case hex), so
// that an id or a filter is one literal piece of a Graph URL.
std::string urlencode(std::string_view text);

// The raw message as Graph must receive it to send it: Graph takes the recipients from the
// message's own headers, and a built message never names its Bcc recipients there. Those of
// `recipients` that neither To nor Cc names go into a Bcc header at the top (Exchange drops it
// before delivery); the message is unchanged when there are none.
std::string with_bcc(std::string_view raw, const std::vector<std::string>& recipients);

// "Microsoft Graph: {what}": a transport or decoding failure.
Error http_error(std::string_view what);
// "Microsoft Graph {status}: {message}": an answer outside 2xx, with Graph's error message when
// the body carries one, else the body's text. The error carries the status, and the body's error
// code when it has one.
Error status_error(long status, std::string_view body);
// Whether an error is a Graph answer with this status.
bool has_status(const Error& e, long status);

// The text to show when a Microsoft sign-in fails: an explanation for tenants that need an
// administrator's consent, otherwise the message itself.
std::string explain_sign_in_error(std::string_view message);

// One item of a delta page as the store takes it.
store::graph::DeltaItem delta_item(const json& item, model::AccountId account,
                                   model::MailboxId mailbox);
// The items of a page's "value" array; none when it is absent.
std::vector<store::graph::DeltaItem> delta_items(const json& page, model::AccountId account,
                                                 model::MailboxId mailbox);
// The "id" texts of a page's "value" items, in order; items without a text id are skipped.
std::vector<std::string> page_ids(const json& page);
// The page's member `name` when it is a text.
std::optional<std::string> text_member(const json& value, std::string_view name);

}  // namespace vorel::graph
