/*
 * Gives a list source its query and its display name, draws the random ids that tell toasts apart,
 * and hashes sources for use as keys. query(), name() and the hash all branch on the case held in
 * the source's variant, so a new case touches all three. The hash must also stay in step with the
 * equality the header declares.
 */
#include "app/state/shell/types.h"

#include <fmt/format.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <random>

namespace vorel::app {

const char* text(AppMode mode) { return mode == AppMode::mail ? "mail" : "calendar"; }

std::string ListSource::query() const {
  // std::visit needs an overload for each case, so a case added to the variant without one fails
  // to compile.
  struct Query {
    std::string operator()(const Role& r) const { return "in:" + r.role; }
    std::string operator()(const Mailbox& m) const { return "mailbox:" + std::to_string(m.id); }
    std::string operator()(const UnifiedInbox&) const { return "in:inbox"; }
    std::string operator()(const AllMail&) const { return ""; }
    std::string operator()(const Starred&) const { return "is:starred -in:trash -in:spam"; }
  };
  return std::visit(Query{}, value);
}

std::string ListSource::name() const {
  if (const auto* r = as<Role>()) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(r->role);
    // The root locale keeps the result the same in every user language: Turkish rules would turn
    // "inbox" into a word with a dotted capital I.
    u.toTitle(nullptr, icu::Locale::getRoot());
    std::string out;
    return u.toUTF8String(out);
  }
  if (const auto* m = as<Mailbox>()) return m->name;
  if (as<UnifiedInbox>()) return "Inbox";
  if (as<AllMail>()) return "All mail";
  // Whatever the tests above let through ends here, so a new case needs its own line before this
  // one.
  return "Starred";
}

std::string newUuid() {
  // One generator per thread, seeded on that thread's first call, so concurrent callers share no
  // state and need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng();
  uint64_t lo = rng();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xffff,
                     hi & 0xffff, lo >> 48, lo & 0xffffffffffffULL);
}

Toast plainToast(std::string text) {
  return Toast{newUuid(), std::move(text), std::nullopt, std::nullopt};
}

}  // namespace vorel::app

size_t std::hash<vorel::app::ListSource>::operator()(
    const vorel::app::ListSource& source) const noexcept {
  using S = vorel::app::ListSource;
  // The case first, so that sources of different cases with like payloads rarely collide.
  size_t h = source.value.index() * 0x9e3779b97f4a7c15ULL;
  const auto mix = [&h](size_t part) { h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // Equality compares this text with sameText, so a plain byte hash could part two roles that
  // compare equal.
  if (const auto* r = source.as<S::Role>()) mix(vorel::platform::textHash(r->role));
  if (const auto* m = source.as<S::Mailbox>()) {
    mix(std::hash<int64_t>{}(m->id));
    mix(vorel::platform::textHash(m->name));
  }
  // The cases without a payload mix nothing in; their hash is the case index times the constant.
  return h;
}
