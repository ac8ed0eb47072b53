// The split-inbox sections and an account's mailboxes for the sidebar: read and edited in the
// store on the caller's thread; emptying folders goes through the engine, which queues the
// server's part.
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/sections.h"
#include "core/data/store/search/query.h"

namespace vorel::bridge {

std::expected<std::vector<SectionInfo>, CoreError> Core::sections() {
  auto stored =
      vorel_->store().read([](store::Connection& c) { return store::sections::sections(c); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  std::vector<SectionInfo> out;
  out.reserve(stored->size());
  for (auto& s : *stored) out.push_back(SectionInfo{s.id, std::move(s.name), std::move(s.query)});
  return out;
}

std::expected<void, CoreError> Core::set_sections(std::vector<SectionInfo> sections) {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(sections.size());
  for (auto& s : sections) {
    if (auto parsed = search::query::parse(s.query); !parsed)
      return std::unexpected(to_core_error(parsed.error()));
    list.emplace_back(std::move(s.name), std::move(s.query));
  }
  auto written = vorel_->store().write(
      [&](store::Connection& c) { return store::sections::set_sections(c, list); });
  if (!written) return std::unexpected(to_core_error(written.error()));
  changed();
  return {};
}

std::expected<std::vector<MailboxInfo>, CoreError> Core::mailboxes(int64_t account_id) {
  auto read = vorel_->store().read([&](store::Connection& c) -> Result<std::vector<MailboxInfo>> {
    VOREL_ASSIGN(auto boxes, store::accounts::mailboxes(c, model::AccountId{account_id}));
    std::vector<MailboxInfo> out;
    for (auto& m : boxes) {
      if (!m.selectable) continue;
      VOREL_ASSIGN(int64_t unread, store::accounts::unread_count(c, m.id));
      if (unread < 0 || unread > int64_t{UINT32_MAX})
        return std::unexpected(Error::other("mailbox " + m.id.to_string() + " has " +
                                            std::to_string(unread) + " unread messages"));
      std::optional<std::string> role;
      if (m.role) role = std::string(model::to_text(*m.role));
      out.push_back(MailboxInfo{m.id.value, m.account_id.value, std::move(m.name), std::move(role),
                                static_cast<uint32_t>(unread), m.hidden, m.synced});
    }
    return out;
  });
  if (!read) return std::unexpected(to_core_error(read.error()));
  return std::move(*read);
}

std::expected<void, CoreError> Core::set_mailbox_hidden(int64_t mailbox_id, bool hidden) {
  auto written = vorel_->store().write([&](store::Connection& c) {
    return store::accounts::set_mailbox_hidden(c, model::MailboxId{mailbox_id}, hidden);
  });
  if (!written) return std::unexpected(to_core_error(written.error()));
  changed();
  return {};
}

std::expected<void, CoreError> Core::set_mailboxes_hidden(std::vector<int64_t> mailbox_ids,
                                                          bool hidden) {
  auto written = vorel_->store().write([&](store::Connection& c) -> Result<void> {
    for (int64_t id : mailbox_ids)
      VOREL_TRY(store::accounts::set_mailbox_hidden(c, model::MailboxId{id}, hidden));
    return {};
  });
  if (!written) return std::unexpected(to_core_error(written.error()));
  changed();
  return {};
}

std::expected<void, CoreError> Core::empty_mailboxes(std::vector<int64_t> mailbox_ids) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(std::move(engine).error());
  std::vector<model::MailboxId> ids;
  ids.reserve(mailbox_ids.size());
  for (int64_t id : mailbox_ids) ids.push_back(model::MailboxId{id});
  if (auto emptied = (*engine)->empty(ids); !emptied)
    return std::unexpected(to_core_error(emptied.error()));
  return {};
}

}  // namespace vorel::bridge
