// Copies of invitations in a CalDAV calendar: adding one, answering through the server,
// replacing it with a newer version and removing it. Every write carries the version last read
// (If-Match), or If-None-Match: * for a new object, so a copy that someone else changed in the
// meantime is never overwritten.
#include "core/protocols/calendar/sources/caldav/caldav_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/content/calendar/remove/occurrence.h"
#include "core/content/calendar/remove/quiet.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/calendar/sources/http.h"

namespace vorel::calendar::sources::caldav {
namespace {

using ical_edit::Component;

// Used where a missing object is an error: answer and replace have nothing left to edit then. The
// removing methods report the same finding as Gone::AlreadyGone instead, since what the user
// wanted already holds.
constexpr std::string_view kGone = "The meeting is no longer in your calendar.";

using remove::override_in;

Result<std::string> object_url(std::string_view collection, std::string_view remote_id) {
  auto base = absolute_url(collection);
  if (!base)
    return std::unexpected(
        Error::other(fmt::format("calendar address {}: {}", collection, base.error())));
  return join(*base, path_escape(remote_id));
}

Error put_failed(std::string_view url, const Reply& reply) {
  return Error::other(
      fmt::format("CalDAV PUT {}: {} {}", redact(url), reply.status, text::trim(reply.text)));
}

bool success(uint16_t status) { return status >= 200 && status <= 299; }

// The object as written, as the sync would have read it.
Result<Upsert> written(std::string remote_id, std::string text, std::optional<std::string> etag,
                       const std::vector<std::string>& own) {
  auto events = ical::read(text, own);
  if (!events) return std::unexpected(events.error());
  // The rows are built from remote_id before the next line moves it into the result, so these two
  // steps must keep their order.
  std::vector<model::EventData> rows = one_per_row(remote_id, std::move(*events));
  // A PUT reply without an ETag leaves the version empty here. For an item stored that way, cached
  // gives none, and the next edit reads the object from the server first.
  return Upsert{std::move(remote_id), std::move(rows), std::move(etag), std::move(text)};
}

}  // namespace

namespace add {

// The name depends on the UID alone, so adding the same meeting twice aims at the same address and
// create's If-None-Match catches the second try. Hashing also keeps characters such as '/' in a
// UID out of the path.
std::string resource_name(std::string_view uid) {
  return fmt::format("vorel-{}.ics", sha256_hex(uid));
}

// Besides dropping METHOD, the copy leaves out other meetings' events (the object's name belongs
// to this UID alone), carries the answer already given on the card, and is quieted so that a
// scheduling server mails nobody.
Result<std::string> resource(const NewCopy& copy, model::Zone here) {
  ical_edit::Object object = ical_edit::Object::parse(copy.text);
  Component* calendar = object.calendar_mut();
  if (!calendar) return std::unexpected(Error::other("The invitation has no calendar to add."));
  // METHOD describes a message being sent, and CalDAV does not allow it in a stored object.
  calendar->remove("METHOD");
  // Collected first and removed afterwards, because removing an event changes the component list
  // being walked. The texts are copied for the same reason: the properties go away with their
  // component.
  std::vector<std::pair<std::string, std::optional<std::string>>> others;
  for (const Component* c : std::as_const(*calendar).components()) {
    const ical_edit::Prop* uid = c->prop("UID");
    // Components without a UID, such as time zones, stay, since the remaining events may refer to
    // them.
    if (!uid || uid->text() == copy.uid) continue;
    const ical_edit::Prop* rid = c->prop("RECURRENCE-ID");
    others.emplace_back(uid->text(),
                        rid ? std::optional(std::string(text::trim(rid->value))) : std::nullopt);
  }
  for (const auto& [uid, rid] : others) object.remove_event(uid, rid);
  // A copy that claims a master needs an event without RECURRENCE-ID in the text itself. A copy of
  // single occurrences has none and skips this check.
  if (copy.master() && !object.event(copy.uid, std::nullopt))
    return std::unexpected(Error::other(fmt::format("the invitation has no event {}", copy.uid)));
  auto text = answered(ical_edit::to_string(object), copy, std::nullopt, here);
  if (!text) return text;
  // An occurrence answered alone gets its own override; the series keeps the whole meeting's
  // answer.
  for (const OccurrenceAnswer& o : copy.occurrences) {
    rsvp::Rsvp answer;
    answer.notify = false;
    answer.answer = rsvp_answer(o.answer);
    // Each pass edits the text the previous one produced, so the answers add up. One that cannot
    // be written is passed over and leaves the text as it stood, rather than failing the whole
    // add.
    auto done =
        rsvp::answer_in_ical(*text, copy.uid, o.at, {std::string(copy.address)}, answer, here);
    if (done) *text = std::move(*done);
  }
  return text;
}

// Used by replace when the update holds only occurrences. It starts from the calendar's current
// text and swaps in the invitation's overrides one by one, so the series and its other overrides
// stay. Any failure returns before something is sent.
Result<std::string> with_occurrences(std::string_view current, const NewCopy& copy,
                                     model::Zone here) {
  const ical_edit::Object invitation = ical_edit::Object::parse(copy.text);
  ical_edit::Object object = ical_edit::Object::parse(current);
  if (!object.event(copy.uid, std::nullopt))
    return std::unexpected(Error::other("Your calendar's copy has no series to update."));
  std::vector<model::Moment> written_ids;
  for (const model::EventData* event : copy.overrides()) {
    const Component* fresh =
        override_in(invitation.calendar(), copy.uid, *event->recurrence_id, here);
    if (!fresh) return std::unexpected(Error::other("The update has no occurrence to write."));
    if (const Component* old =
            override_in(object.calendar(), copy.uid, *event->recurrence_id, here)) {
      // The removal uses the old override's own spelling of its RECURRENCE-ID, which may differ
      // from the invitation's for the same moment. It is copied into a string because remove_event
      // destroys the component it came from.
      const std::string rid(text::trim(old->prop("RECURRENCE-ID")->value));
      object.remove_event(copy.uid, rid);
    }
    object.add_after_master(*fresh);
    written_ids.push_back(*event->recurrence_id);
  }
  std::string text = ical_edit::to_string(object);
  // The answers go in only after every override is in place, because answered works on serialised
  // text and not on the parsed object. Each id is handled on the result of the one before.
  for (const model::Moment& id : written_ids) {
    auto next = answered(text, copy, id, here);
    if (!next) return std::unexpected(next.error());
    text = std::move(*next);
  }
  return text;
}

// Tries three results in order: the text with the answer given on the card, else the quieted text,
// else the text unchanged. An answer that cannot be written falls through to quieting and is not
// an error, so the result always holds a text.
Result<std::string> answered(std::string_view text, const NewCopy& copy,
                             const std::optional<model::Moment>& recurrence_id, model::Zone here) {
  const std::optional<CopyAnswer> given = copy.answer_at(recurrence_id, here);
  if (given) {
    rsvp::Rsvp answer;
    answer.notify = false;
    answer.answer = rsvp_answer(*given);
    auto done = rsvp::answer_in_ical(text, copy.uid, recurrence_id, {std::string(copy.address)},
                                     answer, here);
    if (done) return std::move(*done);
  }
  // quiet gives none when there is nothing left to change, in which case the text goes back as it
  // came.
  if (auto quiet = remove::quiet(text, copy.uid)) return std::move(*quiet);
  return std::string(text);
}

}  // namespace add

// Stands in for the ETag when the stored item lacks one or lacks its text. It compares only UID,
// SEQUENCE, STATUS and RECURRENCE-ID: a stored sequence of 2 against 3 on the server is a
// different version, while a changed description under the same sequence is not noticed. Text that
// does not read counts as different.
bool same_version(const model::EventData& stored, std::string_view text, model::Zone here) {
  auto events = ical::read(text, {});
  if (!events) return false;
  return std::ranges::any_of(*events, [&](const model::EventData& e) {
    if (e.uid != stored.uid || e.sequence != stored.sequence || e.status != stored.status)
      return false;
    // A series matches only an event without RECURRENCE-ID, and an override only one that has it,
    // so neither is taken for the other.
    if (!stored.recurrence_id || !e.recurrence_id) return !stored.recurrence_id && !e.recurrence_id;
    return stored.recurrence_id->names(*e.recurrence_id, here);
  });
}

// Both parts are needed: the text to edit, and the ETag that lets If-Match prove it is still
// current. With either missing, callers read the object from the server.
std::optional<std::pair<std::string, std::string>> cached(const rsvp::Stored& item) {
  if (!item.etag || !item.raw) return std::nullopt;
  return std::pair{text::lossy_utf8(*item.raw), *item.etag};
}

// `precondition` is the header's name and `value` its content: "If-Match" with an ETag, or
// "If-None-Match" with "*". The status is not judged here, so a 412 comes back as a reply and each
// caller decides what it means.
asio::awaitable<Result<Reply>> CalDav::put(std::string url, std::string precondition,
                                           std::string value, std::string body) const {
  std::vector<Header> headers;
  headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
  headers.emplace_back(std::move(precondition), std::move(value));
  co_return co_await exchange("PUT", std::move(url), std::move(headers), std::move(body));
}

asio::awaitable<Result<Created>> CalDav::create(const model::Calendar& calendar,
                                                const NewCopy& copy) {
  if (copy.events.empty())
    co_return std::unexpected(Error::other("The invitation has no event to add."));
  auto url = object_url(calendar.remote_id, add::resource_name(copy.uid));
  if (!url) co_return std::unexpected(url.error());
  // The storage key is worked out before the PUT, so an address that gives no key fails while the
  // server is still untouched.
  auto key = url_key(*url);
  if (!key) co_return std::unexpected(key.error());
  auto text = add::resource(copy, tz::here_zone());
  if (!text) co_return std::unexpected(text.error());
  auto reply = co_await put(*url, "If-None-Match", "*", *text);
  if (!reply) co_return std::unexpected(reply.error());
  // Needed on both paths below, for the object just written and for one found already there. A
  // failed look-up still gives the account's address, so it cannot turn a finished write into an
  // error.
  const std::vector<std::string> own = co_await me();
  if (success(reply->status)) {
    auto stored = written(*key, std::move(*text), reply->etag, own);
    if (!stored) co_return std::unexpected(stored.error());
    co_return Created{std::move(*stored)};
  }
  if (reply->status != 412) co_return std::unexpected(put_failed(*url, *reply));
  // The same meeting's copy is there already, under the same name: hand that one back.
  auto there = co_await versioned(*url, "Add it");
  if (!there) co_return std::unexpected(there.error());
  // The object that caused the 412 vanished before it could be read, so the refused PUT is what
  // gets reported.
  if (!*there) co_return std::unexpected(put_failed(*url, *reply));
  auto stored = written(*key, std::move((*there)->first), std::move((*there)->second), own);
  if (!stored) co_return std::unexpected(stored.error());
  // An object under that name holding anything but this meeting is someone else's.
  const bool ours = !stored->events.empty() &&
                    std::ranges::all_of(stored->events, [&](const model::EventData& e) {
                      return e.uid == copy.uid;
                    });
  // The test for an empty list matters, because all_of holds for no events at all and would claim
  // an object without any.
  if (!ours)
    co_return std::unexpected(
        Error::other("Your calendar already has another event where Vorel would put this one."));
  co_return Created{std::move(*stored)};
}

asio::awaitable<Result<RemoveOutcome>> CalDav::remove(const model::Calendar& calendar,
                                                      std::string_view remote_id) {
  auto url = object_url(calendar.remote_id, remote_id);
  if (!url) co_return std::unexpected(url.error());
  auto there = co_await versioned(*url, "Remove it");
  if (!there) co_return std::unexpected(there.error());
  if (!*there) co_return Gone{Gone::Kind::AlreadyGone, std::nullopt};
  // The ETag comes from the read just above, so a change between the two requests ends as Changed
  // and the newer object survives.
  co_return co_await delete_object(*url, (*there)->second);
}

// A whole copy takes up to two writes: a PUT of the quieted text, then a DELETE under the version
// that PUT created. A single occurrence takes one PUT, and the object stays.
asio::awaitable<Result<RemoveOutcome>> CalDav::remove_target(const model::Calendar& calendar,
                                                             const rsvp::Target& target) {
  const rsvp::Stored& stored = target.stored;
  const std::string& uid = stored.data.uid;
  auto url = object_url(calendar.remote_id, stored.remote_id);
  if (!url) co_return std::unexpected(url.error());
  const model::Zone here = tz::here_zone();
  const RemoveOutcome gone = Gone{Gone::Kind::AlreadyGone, std::nullopt};
  const RemoveOutcome changed = Gone{Gone::Kind::Changed, std::nullopt};
  std::optional<std::pair<std::string, std::string>> current = cached(stored);
  // With a cached copy no read is needed, as the server checks its ETag at the write. A fresh read
  // always brings a current ETag, which would hide an earlier change, so its content is compared
  // with the stored row first.
  if (!current) {
    auto read = co_await versioned(*url, "Remove it");
    if (!read) co_return std::unexpected(read.error());
    if (!*read) co_return gone;
    if (!same_version(stored.data, (*read)->first, here)) co_return changed;
    current = std::move(**read);
  }
  const bool whole = std::holds_alternative<rsvp::Whole>(target.occurrence);
  std::optional<std::string> text;
  if (whole) {
    text = remove::quiet(current->first, uid);
    // Already quiet: nothing to write before the delete.
    if (!text) co_return co_await delete_object(*url, current->second);
  } else {
    auto rewritten = remove::without_occurrence(current->first, uid, target.at, here);
    if (!rewritten) co_return std::unexpected(rewritten.error());
    // The edit worked but found no such occurrence to take out, so it counts as already gone.
    if (!*rewritten) co_return gone;
    text = std::move(*rewritten);
  }
  auto reply = co_await put(*url, "If-Match", current->second, *text);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status == 404 || reply->status == 410) co_return gone;
  if (reply->status == 412) co_return changed;
  if (!success(reply->status)) co_return std::unexpected(put_failed(*url, *reply));
  if (!whole) {
    const std::vector<std::string> own = co_await me();
    auto item = written(stored.remote_id, std::move(*text), reply->etag, own);
    if (!item) co_return std::unexpected(item.error());
    co_return Gone{Gone::Kind::Rewritten, std::move(*item)};
  }
  // The PUT replaced the version in `current`, so the delete must name the new one. If "a" was
  // quieted and the reply says "b", a DELETE with "a" would be refused with 412.
  if (reply->etag) co_return co_await delete_object(*url, *reply->etag);
  // No version came back with the quieted object: delete only what is still that object.
  auto again = co_await versioned(*url, "Remove it");
  if (!again) co_return std::unexpected(again.error());
  if (!*again) co_return gone;
  // The object written above was quiet, so if quiet still finds something to change, this is
  // another object, even when sequence and status match.
  if (!same_version(stored.data, (*again)->first, here) || remove::quiet((*again)->first, uid))
    co_return changed;
  co_return co_await delete_object(*url, (*again)->second);
}

asio::awaitable<Result<Answered>> CalDav::answer(const model::Calendar& calendar,
                                                 const rsvp::Target& target,
                                                 const rsvp::Rsvp& rsvp) {
  const rsvp::Stored& stored = target.stored;
  auto url = object_url(calendar.remote_id, stored.remote_id);
  if (!url) co_return std::unexpected(url.error());
  const model::Zone here = tz::here_zone();
  std::vector<std::string> own = co_await me();
  // When the address the target names is not among the account's own, it replaces the whole list,
  // so the answer is written for that attendee and no other.
  if (std::ranges::none_of(
          own, [&](const std::string& mine) { return text::ascii_iequals(mine, target.address); }))
    own = {target.address};
  // A whole target still carries the stored row's own RECURRENCE-ID: none for a series, but set
  // when the row is itself an override, so that the answer lands on that override.
  const std::optional<model::Moment> occurrence =
      std::holds_alternative<rsvp::Whole>(target.occurrence)
          ? stored.data.recurrence_id
          : std::optional<model::Moment>(target.at);

  // The first try may use the cached copy; the second always reads. If the cache holds version "a"
  // and the server "b", the PUT under "a" gets 412, then "b" is read, edited and written under
  // "b". The edit is redone on the fresh text, so the other change is kept.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::pair<std::string, std::string>> current =
        attempt == 0 ? cached(stored) : std::nullopt;
    if (!current) {
      auto read = co_await versioned(*url, "Answer it");
      if (!read) co_return std::unexpected(read.error());
      if (!*read) co_return std::unexpected(Error::other(std::string(kGone)));
      current = std::move(**read);
    }
    auto edited =
        rsvp::answer_in_ical(current->first, stored.data.uid, occurrence, own, rsvp, here);
    if (!edited) co_return std::unexpected(edited.error());
    auto reply = co_await put(*url, "If-Match", current->second, *edited);
    if (!reply) co_return std::unexpected(reply.error());
    if (success(reply->status)) {
      auto change = written(stored.remote_id, std::move(*edited), reply->etag, own);
      if (!change) co_return std::unexpected(change.error());
      co_return Answered{stored.remote_id, Change{std::move(*change)}};
    }
    // Only a 412 on the first try goes round again. Every other refusal ends here, as does a
    // second 412.
    if (reply->status != 412 || attempt == 1) co_return std::unexpected(put_failed(*url, *reply));
  }
  co_return std::unexpected(Error::other(std::string(kGone)));  // not reached
}

asio::awaitable<Result<ReplaceOutcome>> CalDav::replace(const model::Calendar& calendar,
                                                        const rsvp::Stored& master,
                                                        std::span<const rsvp::Stored>,
                                                        const NewCopy& copy) {
  auto url = object_url(calendar.remote_id, master.remote_id);
  if (!url) co_return std::unexpected(url.error());
  const model::Zone here = tz::here_zone();
  std::optional<std::pair<std::string, std::string>> current = cached(master);
  if (!current) {
    auto read = co_await versioned(*url, "Update it");
    if (!read) co_return std::unexpected(read.error());
    if (!*read) co_return std::unexpected(Error::other(std::string(kGone)));
    if (!same_version(master.data, (*read)->first, here)) co_return Changed{};
    current = std::move(**read);
  }
  // With a master the object is rebuilt from the invitation, and `current` supplies only the ETag.
  // Without one the overrides are merged into the current text, which is why that text must be the
  // version the ETag names.
  auto text =
      copy.master() ? add::resource(copy, here) : add::with_occurrences(current->first, copy, here);
  if (!text) co_return std::unexpected(text.error());
  auto reply = co_await put(*url, "If-Match", current->second, *text);
  if (!reply) co_return std::unexpected(reply.error());
  if (success(reply->status)) {
    const std::vector<std::string> own = co_await me();
    auto stored = written(master.remote_id, std::move(*text), reply->etag, own);
    if (!stored) co_return std::unexpected(stored.error());
    co_return Written{std::move(*stored)};
  }
  // Unlike in a removal, a missing object is a failure here, as there is no copy left to update.
  if (reply->status == 404 || reply->status == 410)
    co_return std::unexpected(Error::other(std::string(kGone)));
  if (reply->status == 412) co_return Changed{};
  co_return std::unexpected(put_failed(*url, *reply));
}

}  // namespace vorel::calendar::sources::caldav
