// Snippets, the saved texts the compose window inserts, and the signature swap when a message
// changes its sending account. The text work is the compose module's; this converts and stores.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "core/content/compose/body.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/sections.h"

namespace vorel::bridge {

std::expected<std::vector<SnippetInfo>, CoreError> Core::snippets() {
  auto stored =
      vorel_->store().read([](store::Connection& conn) { return store::sections::snippets(conn); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  std::vector<SnippetInfo> out;
  out.reserve(stored->size());
  for (auto& s : *stored) out.push_back(SnippetInfo{s.id, std::move(s.name), std::move(s.body)});
  return out;
}

std::expected<int64_t, CoreError> Core::save_snippet(SnippetInfo snippet) {
  const store::sections::Snippet stored{snippet.id, std::move(snippet.name),
                                        std::move(snippet.body)};
  auto id = vorel_->store().write(
      [&](store::Connection& conn) { return store::sections::save_snippet(conn, stored); });
  if (!id) return std::unexpected(to_core_error(id.error()));
  return *id;
}

std::expected<void, CoreError> Core::delete_snippet(int64_t id) {
  auto done = vorel_->store().write(
      [id](store::Connection& conn) { return store::sections::delete_snippet(conn, id); });
  if (!done) return std::unexpected(to_core_error(done.error()));
  return {};
}

std::string Core::expand_snippet(std::string body, std::string to) {
  return compose::expand_snippet(body, to);
}

std::expected<std::string, CoreError> Core::swap_signature(std::string body,
                                                           std::optional<int64_t> from_account,
                                                           std::optional<int64_t> to_account) {
  auto signatures = vorel_->store().read(
      [&](store::Connection& conn) -> Result<std::pair<std::string, std::string>> {
        const auto signature_of = [&](std::optional<int64_t> id) -> Result<std::string> {
          if (!id) return std::string();
          VOREL_ASSIGN(auto account, store::accounts::account(conn, model::AccountId{*id}));
          return std::move(account.signature);
        };
        VOREL_ASSIGN(auto from, signature_of(from_account));
        VOREL_ASSIGN(auto to, signature_of(to_account));
        return std::pair{std::move(from), std::move(to)};
      });
  if (!signatures) return std::unexpected(to_core_error(signatures.error()));
  return compose::swap_signature(body, signatures->first, signatures->second);
}

}  // namespace vorel::bridge
