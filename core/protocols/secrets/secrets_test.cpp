#include "core/protocols/secrets/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/model/secret_ref.h"

namespace vorel::secrets {
namespace {

TEST(Secrets, SmtpRefAppendsTheSuffixOnly) {
  struct Case {
    std::string_view ref, want;
  };
  const Case cases[] = {
      {"me@example.com:0123456789ab", "me@example.com:0123456789ab#smtp"},
      {"a#smtp", "a#smtp#smtp"},
      {"", "#smtp"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_ref(c.ref), c.want) << c.ref;
}

// A store whose every call fails the way an unreachable Secret Service does, or reports a
// missing entry, to see which failures each operation passes on.
class FailingStore final : public Store {
 public:
  explicit FailingStore(Failure failure) : failure_(std::move(failure)) {}
  Outcome<void> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(failure_);
  }
  Outcome<std::string> get(std::string_view, std::string_view) override {
    return std::unexpected(failure_);
  }
  Outcome<bool> remove(std::string_view, std::string_view) override {
    return std::unexpected(failure_);
  }

 private:
  Failure failure_;
};

TEST(Secrets, EntriesLiveUnderTheServiceAndAccountName) {
  auto store = platform::secrets::memory_store();
  const std::string account = secrets::new_ref("me@example.com");
  ASSERT_TRUE(set_password(*store, account, "first").has_value());
  ASSERT_TRUE(set_password(*store, smtp_ref(account), "smtp").has_value());
  EXPECT_EQ(store->get("vorel", account), "first");

  // Setting twice keeps only the second secret; the SMTP entry is a separate one.
  ASSERT_TRUE(set_password(*store, account, "second").has_value());
  EXPECT_EQ(password(*store, account), "second");
  EXPECT_EQ(lookup(*store, account), "second");
  EXPECT_EQ(exists(*store, account), true);
  EXPECT_EQ(password(*store, smtp_ref(account)), "smtp");

  ASSERT_TRUE(delete_password(*store, account).has_value());
  EXPECT_EQ(exists(*store, account), false);
  EXPECT_EQ(password(*store, smtp_ref(account)), "smtp");
}

TEST(Secrets, AMissingEntry) {
  auto store = platform::secrets::memory_store();
  const std::string account = secrets::new_ref("nobody@example.com");
  // Deleting nothing succeeds, and so does deleting it again.
  EXPECT_TRUE(delete_password(*store, account).has_value());
  EXPECT_TRUE(delete_password(*store, account).has_value());
  EXPECT_EQ(exists(*store, account), false);
  const auto read = password(*store, account);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Error::Kind::Keychain);
  EXPECT_EQ(read.error().text(), "keyring: No matching credential found");
  // lookup hands over the store's own failure so callers can tell "missing" apart.
  EXPECT_EQ(lookup(*store, account).error(), (Failure{true, "No matching credential found"}));
}

TEST(Secrets, StoreFailuresBecomeKeychainErrors) {
  const Failure down{false, "The name org.freedesktop.secrets was not provided"};
  FailingStore store(down);
  const Error want = Error::keychain(down.message);
  EXPECT_EQ(set_password(store, "acct", "s").error(), want);
  EXPECT_EQ(password(store, "acct").error(), want);
  EXPECT_EQ(exists(store, "acct").error(), want);
  EXPECT_EQ(delete_password(store, "acct").error(), want);
  EXPECT_EQ(lookup(store, "acct").error(), down);

  // A store that reports a missing entry as a failure on delete still counts it deleted.
  FailingStore missing(Failure{true, "No matching credential found"});
  EXPECT_TRUE(delete_password(missing, "acct").has_value());
  EXPECT_EQ(exists(missing, "acct"), false);
}

TEST(Secrets, BadNamesAndSecretsAreRefusedBeforeTheStore) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view account, secret, message;
  };
  const Case cases[] = {
      {"", "s", "the account name is empty"},
      {"a\0b"sv, "s", "the account name contains a NUL character"},
      {"acct", "pass\0word"sv, "the secret contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto store = platform::secrets::memory_store();
    const auto set = set_password(*store, c.account, c.secret);
    ASSERT_FALSE(set.has_value()) << c.message;
    EXPECT_EQ(set.error(), Error::keychain(std::string(c.message)));
    // A secret cut at the NUL must not have been stored in its place.
    EXPECT_FALSE(store->get(kService, c.account).has_value()) << c.message;
    EXPECT_FALSE(store->get(kService, "a").has_value()) << c.message;
  }
  auto store = platform::secrets::memory_store();
  EXPECT_EQ(password(*store, "").error(), Error::keychain("the account name is empty"));
  EXPECT_EQ(delete_password(*store, "").error(), Error::keychain("the account name is empty"));
}

}  // namespace
}  // namespace vorel::secrets
