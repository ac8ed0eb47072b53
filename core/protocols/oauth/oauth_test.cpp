// OAuth pieces that need no token endpoint: client credentials, scopes, form encoding, the
// XOAUTH2 text and the token cache on a clock the test moves.
#include "core/protocols/oauth/oauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>
#include <optional>

#include "core/base/model/secret_ref.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/temp_dir.h"

namespace vorel::oauth {
namespace {

using namespace std::chrono_literals;

// Clears the client variables for the test and puts back what was there.
class OAuthClient : public ::testing::Test {
 protected:
  // saved_ holds its entries in this order, so SetUp and TearDown match names to values by index.
  static constexpr const char* kNames[] = {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET",
                                           "MICROSOFT_CLIENT_ID", "MICROSOFT_CLIENT_SECRET"};
  // Runs before each test body, so a client variable set on the developer's machine cannot decide
  // a result.
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = ::getenv(n);
      // A variable that was unset is kept as nullopt and one set to "" as an empty string, so
      // TearDown can restore either state exactly. The value is copied before unsetenv, which may
      // invalidate the pointer getenv gave.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  // Runs after a failed ASSERT too, so a value a test sets with setenv does not leak into the next
  // one.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }
  // Each call replaces the whole file. Binary mode keeps "\r\n" as written, and the temporary
  // stream closes at the end of the statement, so the text is on disk before client() reads it.
  void write_file(std::string_view text) {
    std::ofstream(dir_ / "oauth-clients.env", std::ios::binary) << text;
  }

  testing::TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
};

// Walks the three sources from the last to the first: nothing set gives the built-in client, then
// the file takes over, then the environment wins. Each value is looked up by itself, so at the end
// the id is the environment's while the secret is still the file's.
TEST_F(OAuthClient, EnvironmentThenFileThenBuiltIn) {
  auto built_in = client(Provider::Google, ClientSettings::read(dir_.path()));
  ASSERT_TRUE(built_in) << built_in.error().text();
  EXPECT_TRUE(built_in->id.starts_with("217356093821-"));
  EXPECT_TRUE(built_in->id.ends_with(".apps.googleusercontent.com"));
  // Only the shape of the built-in id and secret is checked, by prefix, suffix and length, so a
  // failure does not print the secret.
  EXPECT_EQ(built_in->id.size(), 72u);
  ASSERT_TRUE(built_in->secret);
  EXPECT_EQ(built_in->secret->size(), 35u);

  write_file("GOOGLE_CLIENT_ID=file-id\nGOOGLE_CLIENT_SECRET=file-secret\n");
  ::setenv("GOOGLE_CLIENT_ID", "", 1);  // set but empty: the file's value counts
  // The expected Client leaves token_endpoint empty, so the comparison also shows that no endpoint
  // was set.
  EXPECT_EQ(client(Provider::Google, ClientSettings::read(dir_.path())),
            (Client{"file-id", "file-secret"}));

  ::setenv("GOOGLE_CLIENT_ID", "env-id", 1);
  EXPECT_EQ(client(Provider::Google, ClientSettings::read(dir_.path())),
            (Client{"env-id", "file-secret"}));
}

TEST_F(OAuthClient, FileLinesAreTrimmedAndTheLastWins) {
  write_file(
      "  GOOGLE_CLIENT_ID  =  first \r\n"
      "# GOOGLE_CLIENT_SECRET=commented\n"
      "no equals sign here\n"
      "GOOGLE_CLIENT_ID = a=b \r\n"
      "GOOGLE_CLIENT_SECRET=\n");
  auto c = client(Provider::Google, ClientSettings::read(dir_.path()));
  ASSERT_TRUE(c);
  // The later GOOGLE_CLIENT_ID line replaces "first", and the line is split at its first "=" only:
  // " a=b \r" is trimmed to "a=b".
  EXPECT_EQ(c->id, "a=b");
  // An empty value falls through to the built-in secret; the "#" line names nothing we read.
  ASSERT_TRUE(c->secret);
  EXPECT_NE(*c->secret, "commented");
  EXPECT_EQ(c->secret->size(), 35u);
}

// A file that is not UTF-8 text names nothing; white space is trimmed as Unicode has it.
TEST_F(OAuthClient, AFileThatIsNotUtf8CountsAsEmpty) {
  // The byte 0xFF never occurs in UTF-8. The id line before it is well formed, yet it must not
  // count either: the file is judged as a whole.
  write_file("GOOGLE_CLIENT_ID=file-id\n\xff\n");
  auto c = client(Provider::Google, ClientSettings::read(dir_.path()));
  ASSERT_TRUE(c);
  EXPECT_NE(c->id, "file-id");
  // A no-break space (U+00A0) stands before the value and an em space (U+2003) after it; trimming
  // ASCII white space alone would leave both in the id.
  write_file("GOOGLE_CLIENT_ID=\u00a0file-id\u2003\r\n");
  c = client(Provider::Google, ClientSettings::read(dir_.path()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "file-id");
}

TEST_F(OAuthClient, MicrosoftIsAPublicClient) {
  EXPECT_EQ(client(Provider::Microsoft, ClientSettings::read(dir_.path())),
            (Client{"3c9e1d47-b28a-4f06-a5d9-e1b7c04a286d", std::nullopt}));
  // The file's secret joins the built-in id, and the Google line has no effect on the Microsoft
  // client.
  write_file("MICROSOFT_CLIENT_SECRET=s3\nGOOGLE_CLIENT_ID=not-mine\n");
  EXPECT_EQ(client(Provider::Microsoft, ClientSettings::read(dir_.path())),
            (Client{"3c9e1d47-b28a-4f06-a5d9-e1b7c04a286d", "s3"}));
}

// A token endpoint named in the settings goes with that provider's client, and only with it.
TEST_F(OAuthClient, TheSettingsTokenEndpointGoesWithTheClient) {
  ClientSettings settings = ClientSettings::read(dir_.path());
  EXPECT_EQ(client(Provider::Google, settings)->token_endpoint, "");
  // The map is changed after read(), so client() has to consult the settings it is given on each
  // call.
  settings.token_endpoints[Provider::Google] = "http://127.0.0.1:4001/token";
  EXPECT_EQ(client(Provider::Google, settings)->token_endpoint, "http://127.0.0.1:4001/token");
  EXPECT_EQ(client(Provider::Microsoft, settings)->token_endpoint, "");
}

TEST(OAuth, ProviderNames) {
  EXPECT_EQ(name(Provider::Google), "GOOGLE");
  EXPECT_EQ(name(Provider::Microsoft), "MICROSOFT");
  EXPECT_EQ(message_name(Provider::Microsoft), "microsoft");
  EXPECT_EQ(provider_of(model::AccountKind::Gmail), Provider::Google);
  EXPECT_EQ(provider_of(model::AccountKind::Graph), Provider::Microsoft);
  EXPECT_EQ(provider_of(model::AccountKind::Imap), std::nullopt);
  EXPECT_EQ(token_endpoint(Provider::Google), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(token_endpoint(Provider::Microsoft),
            "https://login.microsoftonline.com/common/oauth2/v2.0/token");
}

TEST(OAuth, FormEncoding) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover the empty string, the unreserved characters, the form delimiters, control
  // bytes and a two-byte UTF-8 character, which is encoded byte by byte. The last one needs an
  // explicit length, as a plain literal would end at its NUL.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"+&=%?#", "%2B%26%3D%25%3F%23"},
      {"\x01\x7f", "%01%7F"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.in), c.out) << c.in;
  EXPECT_EQ(form({}), "");
  // Names are encoded as well as values: "k=" becomes "k%3D", so its "=" cannot be taken for the
  // separator.
  EXPECT_EQ(form({{"grant_type", "refresh_token"}, {"scope", "a b"}, {"k=", "&"}}),
            "grant_type=refresh_token&scope=a%20b&k%3D=%26");
}

TEST(OAuth, Scopes) {
  EXPECT_EQ(refresh_scopes(Provider::Google, true), std::nullopt);
  const std::string base_and_mail =
      "openid email profile offline_access https://graph.microsoft.com/Mail.ReadWrite "
      "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read";
  EXPECT_EQ(refresh_scopes(Provider::Microsoft, false), base_and_mail);
  EXPECT_EQ(refresh_scopes(Provider::Microsoft, true),
            base_and_mail +
                " https://graph.microsoft.com/Calendars.ReadWrite"
                " https://graph.microsoft.com/Calendars.ReadWrite.Shared"
                " https://graph.microsoft.com/MailboxSettings.ReadWrite");

  EXPECT_EQ(required_scopes(Provider::Google, false),
            std::vector<std::string>{"https://mail.google.com/"});
  // Calendar adds three required scopes for either provider: Google goes from one to four,
  // Microsoft from none to three.
  EXPECT_EQ(required_scopes(Provider::Google, true).size(), 4u);
  EXPECT_TRUE(required_scopes(Provider::Microsoft, false).empty());
  EXPECT_EQ(required_scopes(Provider::Microsoft, true).size(), 3u);

  // Any run of white space separates scopes, here two spaces and a tab.
  EXPECT_TRUE(has_scope("openid  mail.send\tUser.Read", "https://graph.microsoft.com/Mail.Send"));
  EXPECT_TRUE(has_scope("https://graph.microsoft.com/MAIL.SEND", "Mail.Send"));
  // Scopes are compared as whole words, so "Mail.SendAs" does not grant "Mail.Send".
  EXPECT_FALSE(has_scope("Mail.SendAs Mail.Read", "Mail.Send"));
  EXPECT_FALSE(has_scope("", "openid"));
}

TEST(OAuth, Xoauth2) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows: in
  // "\x01auth" the "a" would become part of the escape.
  EXPECT_EQ(xoauth2("alice@example.com", "ya29.t"), std::string("user=alice@example.com\x01"
                                                                "auth=Bearer ya29.t\x01\x01"));
}

TEST(OAuth, CacheKeepsATokenUntilAMinuteBeforeItsEnd) {
  auto now = TokenCache::Clock::time_point{} + 1000h;
  // The lambda captures `now` by reference, so moving the variable moves the cache's clock.
  TokenCache cache([&] { return now; });
  EXPECT_EQ(cache.lookup("ref"), std::nullopt);

  cache.remember("ref", "t1", 3600);
  // With a lifetime of 3600 s the entry expires at 3600 - 60 = 3540 s. At 3539 s it is still
  // handed out; one second later now equals the expiry and it is not.
  now += 3539s;
  EXPECT_EQ(cache.lookup("ref"), "t1");
  EXPECT_EQ(cache.lookup("other"), std::nullopt);
  now += 1s;
  EXPECT_EQ(cache.lookup("ref"), std::nullopt);  // expired entries stay but are not used

  // A lifetime of a minute or less expires at once; negative ones do not reach into the past
  // of a later, longer entry.
  for (int64_t lifetime : {61, 60, 30, 0, -5}) {
    cache.remember("short", "s", lifetime);
    EXPECT_EQ(cache.lookup("short").has_value(), lifetime > 60) << lifetime;
  }
  cache.remember("ref", "t2", 120);
  EXPECT_EQ(cache.lookup("ref"), "t2");
  // The largest lifetime must not overflow when it is added to the clock, which would put the
  // expiry in the past and lose the token.
  cache.remember("ref", "t3", std::numeric_limits<int64_t>::max());
  EXPECT_EQ(cache.lookup("ref"), "t3");
}

TEST(OAuth, AccessTokenNeedsAnOAuthAccountAndPrefersTheCache) {
  TokenCache tokens;
  const ClientSettings clients;
  auto store = platform::secrets::memory_store();
  model::Account imap;
  imap.kind = model::AccountKind::Imap;
  imap.secret_ref = secrets::new_ref("imap@example.com");
  // The cache holds a token under this very key, so the refusal shows that the account's kind is
  // checked before the cache.
  tokens.remember(imap.secret_ref, "never-handed-out", 3600);
  auto refused = access_token(imap, tokens, clients, *store, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::sign_in_failed("not an OAuth account"));

  // A cached token needs neither the keychain nor the network.
  model::Account gmail;
  gmail.kind = model::AccountKind::Gmail;
  gmail.secret_ref = secrets::new_ref("gmail@example.com");
  // The store holds no refresh token for this key, so the call can succeed only through the cache.
  tokens.remember(gmail.secret_ref, "cached-token", 3600);
  EXPECT_EQ(access_token(gmail, tokens, clients, *store, {}), "cached-token");
}

}  // namespace
}  // namespace vorel::oauth
