// Browser sign-in without a browser: PKCE, the authorisation URL, reading redirects and ID
// tokens, the checks on a token reply, and storing the account that signed in.
#include "core/protocols/oauth/signin.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstring>

#include <nlohmann/json.hpp>
#include <set>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::oauth {
namespace {

using json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// The expected pair for the S256 challenge. The verifier is also what AuthorizeUrl passes in, so
// the challenge below is the one its URLs must carry. Both are 43 characters, the length 32 bytes
// take in unpadded base64url.
constexpr std::string_view kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// An unsigned JWT with these claims, its payload padded or not.
std::string jwt(const json& claims, bool padded = false) {
  const std::string raw = claims.dump();
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // Each byte enters at the low end of `bits`, and six bits at a time leave from the top of the
  // `count` still pending. At most 4 are left over between bytes, so 12 is the peak, and older
  // bits that shift out of the 32 are already written. The loop variable must be unsigned: a
  // signed char from UTF-8 text would be sign-extended and overwrite pending bits. For "{}" (0x7B
  // 0x7D) the loop gives 30 and 55, "e3", with 4 bits left over.
  for (unsigned char c : raw) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
  }
  // The 2 or 4 bits left over are filled with zeros on the right to make a last character: for
  // "{}" 1101 becomes 110100, 52, "0", so the whole is "e30".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  // `out` holds only the payload here, so its length alone decides the padding; adding the header
  // first would make the count wrong.
  if (padded)
    while (out.size() % 4) out += '=';
  // The claims are read from the second part alone, so the header and the signature can be fixed
  // text.
  return "eyJhbGciOiJSUzI1NiJ9." + out + ".sig";
}

TEST(OAuthSignIn, PkceMatchesTheRfcExampleAndRandomTextIsUrlSafe) {
  EXPECT_EQ(code_challenge(kRfcVerifier), kRfcChallenge);

  // The length is the bit count divided by six, rounded up: 32 bytes are 256 bits and need 43
  // characters, 16 bytes are 128 bits and need 22. 300 bytes are 2400 bits and fill exactly 400,
  // the case with no partial character at the end.
  for (auto [bytes, chars] : {std::pair{32u, 43u}, {16u, 22u}, {300u, 400u}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto text = random_url_safe(bytes);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->size(), chars);
      // The alphabet leaves out "+", "/" and "=", so this also fails on ordinary base64 and on
      // padding.
      EXPECT_EQ(text->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << *text;
      seen.insert(*text);
    }
    // Three draws must all differ. Even at 16 bytes a chance repeat among 128-bit values is
    // negligible, so a smaller set means the source is not random.
    EXPECT_EQ(seen.size(), 3u);
  }
}

TEST(OAuthSignIn, AuthorizeUrl) {
  struct Case {
    Provider provider;
    bool calendar;
    std::optional<std::string> hint;
    std::string url;
  };
  // The "{}" is a slot that `with` fills with the scopes. The URLs are compared as whole strings,
  // so the order of the parameters is part of what is tested, and the verifier must appear only as
  // its challenge.
  const std::string common =
      "&response_type=code&scope={}&code_challenge=" + std::string(kRfcChallenge) +
      "&code_challenge_method=S256&state=st";
  // Builds an expected URL on a copy of `common`, so the slot is still there for the next case.
  // The client id "id+1" must come out as "id%2B1", since a bare "+" in a query would be read back
  // as a space.
  auto with = [&](std::string_view endpoint, std::string_view scope, std::string_view tail) {
    std::string c = common;
    c.replace(c.find("{}"), 2, scope);
    return std::string(endpoint) + "?client_id=id%2B1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2F" +
           c + std::string(tail);
  };
  const std::string google = "https://accounts.google.com/o/oauth2/v2/auth";
  const std::string microsoft = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  const std::string google_scopes = "openid%20email%20profile%20https%3A%2F%2Fmail.google.com%2F";
  const std::string google_tail = "&access_type=offline&prompt=consent&include_granted_scopes=true";
  const std::string ms_scopes =
      "openid%20email%20profile%20offline_access%20https%3A%2F%2Fgraph.microsoft.com%2FMail."
      "ReadWrite%20https%3A%2F%2Fgraph.microsoft.com%2FMail.Send%20https%3A%2F%2Fgraph.microsoft."
      "com%2FUser.Read";
  // Starts with an encoded space because it is appended directly to the mail scopes; the same
  // holds for the Google list below.
  const std::string ms_calendar =
      "%20https%3A%2F%2Fgraph.microsoft.com%2FCalendars.ReadWrite%20https%3A%2F%2Fgraph.microsoft."
      "com%2FCalendars.ReadWrite.Shared%20https%3A%2F%2Fgraph.microsoft.com%2FMailboxSettings."
      "ReadWrite";
  const std::string google_calendar =
      "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events%20https%3A%2F%2Fwww."
      "googleapis.com%2Fauth%2Fcalendar.calendarlist.readonly%20https%3A%2F%2Fwww.googleapis.com%"
      "2Fauth%2Fcalendar.freebusy";
  // The hint acts differently per provider: Google keeps its prompt=consent and gets the hint
  // after it, while for Microsoft the hint takes the place of prompt=select_account.
  const Case cases[] = {
      {Provider::Google, false, std::nullopt, with(google, google_scopes, google_tail)},
      {Provider::Google, true, "a@b.example",
       with(google, google_scopes + google_calendar, google_tail + "&login_hint=a%40b.example")},
      {Provider::Microsoft, false, std::nullopt,
       with(microsoft, ms_scopes, "&prompt=select_account")},
      {Provider::Microsoft, true, "a@b.example",
       with(microsoft, ms_scopes + ms_calendar, "&login_hint=a%40b.example")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(authorize_url(c.provider, "id+1", "http://127.0.0.1:8/", kRfcVerifier, "st",
                            c.calendar, c.hint),
              c.url);
}

TEST(OAuthSignIn, ReadingRedirects) {
  struct Case {
    std::string text;
    Query query;
  };
  // Spaces around pasted text are dropped, so "&b=  " gives an empty value. Only the first "?"
  // starts the query and only the first "=" ends a key: "a=x%3d%3D?b=c" is one pair whose value is
  // "x==?b=c". "flag" has no "=" and is skipped, but "=empty" counts, under an empty key. An
  // escape without two hex digits stays as written, as in "%4g1".
  const Case cases[] = {
      {"/?code=4%2F0Ab&state=xyz", {{"code", "4/0Ab"}, {"state", "xyz"}}},
      {"  http://127.0.0.1:5/?a=1&a=2&flag&=empty&b=  ", {{"a", "2"}, {"", "empty"}, {"b", ""}}},
      {"/favicon.ico", {}},
      {"/?", {}},
      {"/?a=x%3d%3D?b=c", {{"a", "x==?b=c"}}},
      {"/?k%41=v#frag", {{"k%41", "v#frag"}}},  // keys are not decoded; a fragment is not cut
      {"/?a=1+2%2B3", {{"a", "1 2+3"}}},
      {"/?a=%&b=%4&c=%zz&d=%4g1", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "%4g1"}}},
      {"/?a=%C3%A9%FF", {{"a", "\xC3\xA9\xEF\xBF\xBD"}}},  // a stray byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(query_of(c.text), c.query) << c.text;
}

TEST(OAuthSignIn, JudgingTheRedirect) {
  asio::io_context io;  // the listener is bound to it
  // No port is given, so the system picks one and the test cannot clash with a port already in
  // use.
  auto pending = testing::run_sync(io, begin(Provider::Google, Client{"id", std::nullopt}));
  ASSERT_TRUE(pending) << pending.error().text();
  const std::string state = pending->state();
  // 22 characters are 16 random bytes in unpadded base64url.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(pending->redirect_uri(), "http://127.0.0.1:" + std::to_string(pending->port()) + "/");
  EXPECT_NE(pending->port(), 0);

  struct Case {
    Query query;
    std::string result;  // the code, or the error's text
  };
  // A missing state is refused just like a differing one, even when a code is there. With the
  // right state, an error wins over a code that came with it. An error and its description are
  // joined by a space and trimmed only at the outer ends, which is why "consent_required" is
  // followed by two spaces: its own and the joining one.
  const Case cases[] = {
      {{{"state", state}, {"code", "c-1"}}, "c-1"},
      {{{"code", "c-1"}}, "sign-in failed: the sign-in reply did not match this request"},
      {{{"state", state + "x"}, {"code", "c-1"}},
       "sign-in failed: the sign-in reply did not match this request"},
      {{{"state", state}, {"error", "access_denied"}}, "sign-in failed: access_denied"},
      {{{"state", state}, {"error", " consent_required "}, {"error_description", "ask admin "}},
       "sign-in failed: consent_required  ask admin"},
      {{{"state", state}, {"error", "x"}, {"code", "c-1"}}, "sign-in failed: x"},
      {{{"state", state}}, "sign-in failed: the sign-in reply had no code"},
  };
  for (const Case& c : cases) {
    auto got = pending->code_from_query(c.query);
    // Code and error text share one string column, so a case that succeeds where it should fail
    // shows up as a plain mismatch.
    EXPECT_EQ(got ? *got : got.error().text(), c.result);
  }
}

// Every address of this machine's interfaces, loopback ones included.
std::vector<asio::ip::address> local_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      // IPv6 addresses are byte arrays in network order on both sides, so they are copied without
      // swapping.
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // A link-local address can only be reached together with its interface's scope id. Without
      // it the connection would fail whether or not something listened, and the check would prove
      // nothing.
      out.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  // The list belongs to this function; `out` holds copies, so nothing points into it any more.
  freeifaddrs(list);
  return out;
}

// Google's registration lists 127.0.0.1, Microsoft's localhost; either way the listener answers
// on the loopback addresses a browser may pick for it, and on no other.
TEST(OAuthSignIn, RedirectAddressAndListeners) {
  asio::io_context io;  // the listeners are bound to it
  const auto addresses = local_addresses();
  ASSERT_TRUE(std::ranges::count(addresses, asio::ip::address(asio::ip::address_v4::loopback())));
  struct Case {
    Provider provider;
    std::string host;
  };
  const Case cases[] = {{Provider::Google, "127.0.0.1"}, {Provider::Microsoft, "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto pending = testing::run_sync(io, begin(c.provider, Client{"id", std::nullopt}));
    ASSERT_TRUE(pending) << pending.error().text();
    const std::string redirect = fmt::format("http://{}:{}/", c.host, pending->port());
    EXPECT_EQ(pending->redirect_uri(), redirect);
    // query_of undoes the percent-encoding, so the address inside the URL can be compared with the
    // plain one.
    EXPECT_EQ(query_of(pending->url())["redirect_uri"], redirect);
    for (const asio::ip::address& address : addresses) {
      asio::ip::tcp::socket socket(io);
      std::error_code ec;
      // With an error code the refusal is a result and not an exception. Nobody has to accept: the
      // kernel completes a connection to a listening socket by itself, so success here means that
      // the port is bound on that address.
      socket.connect({address, pending->port()}, ec);
      // Tested in both directions: the loopback addresses this machine has must answer, and its
      // other addresses must refuse, so a listener bound to all interfaces would fail here.
      const bool listened = address == asio::ip::address_v4::loopback() ||
                            address == asio::ip::address_v6::loopback();
      EXPECT_EQ(!ec, listened) << address.to_string() << ": " << ec.message();
    }
  }
}

TEST(OAuthSignIn, BeginCalendar) {
  asio::io_context io;  // the listener is bound to it
  model::Account imap;
  imap.kind = model::AccountKind::Imap;
  imap.address = "me@example.org";
  auto refused = testing::run_sync(io, begin_calendar(imap, Client{"id", std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "sign-in failed: me@example.org uses its password for calendars, not a sign-in");

  // Only the kind differs from the refused account, so the refusal above depends on the kind and
  // the address carries over into the hint below.
  model::Account graph = imap;
  graph.kind = model::AccountKind::Graph;
  auto pending = testing::run_sync(io, begin_calendar(graph, Client{"id", std::nullopt}));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->provider(), Provider::Microsoft);
  EXPECT_TRUE(pending->calendar());
  EXPECT_TRUE(pending->url().ends_with("&login_hint=me%40example.org")) << pending->url();
  // The hint already names the account, so Microsoft's account picker is not asked for.
  EXPECT_EQ(pending->url().find("prompt="), std::string::npos);
}

TEST(OAuthSignIn, IdTokenClaims) {
  // The non-ASCII name sends bytes above 0x7F through the encoding and back.
  const json claims = {{"email", "a@b.example"}, {"name", "Ä"}};
  struct Case {
    std::string token;
    std::optional<json> claims;
  };
  // Padding and a missing third part are both accepted. A character outside the alphabet, an empty
  // second part and text that decodes but is not JSON each give none and do not throw, whereas
  // "e30", the empty object, is a valid set of claims without entries.
  const Case cases[] = {
      {jwt(claims), claims},
      {jwt(claims, true), claims},
      {jwt(claims).substr(0, jwt(claims).rfind('.')), claims},  // no signature part
      {"no-dots", std::nullopt},
      {"a.b$d.c", std::nullopt},
      {"a.e30", json::object()},
      {"a.bm90IGpzb24.c", std::nullopt},  // "not json"
      {"a..c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(jwt_claims(c.token), c.claims) << c.token;
}

TEST(OAuthSignIn, TokenReplyChecks) {
  const std::string gmail = "https://mail.google.com/";
  const std::string events = "https://www.googleapis.com/auth/calendar.events";
  // `events` alone is one of the three calendar scopes, which lets a case grant calendar access
  // only in part.
  const std::string calendars = events +
                                " https://www.googleapis.com/auth/calendar.calendarlist.readonly "
                                "https://www.googleapis.com/auth/calendar.freebusy";
  const std::string mail_sentence =
      "sign-in failed: you didn't give Vorel access to your mail. Sign in again and tick the box "
      "that lets Vorel read, compose and send your email.";
  const std::string calendar_sentence =
      "sign-in failed: you didn't give Vorel access to your calendar. Turn calendar on again and "
      "tick every calendar box on the consent screen.";
  const std::string alice = jwt({{"email", "alice@example.com"}, {"name", "Alice"}});
  struct Case {
    Provider provider;
    bool calendar;
    std::optional<std::string> hint;
    json reply;
    std::string result;  // "address|name|access|expires" or the error's text
  };
  // A reply without "scope" passes the scope checks, and a null reply counts as one without a
  // refresh token. When mail and calendar scopes are both lacking, the mail sentence is given.
  // Microsoft scopes match in any letter case, and a list without mail scopes is accepted there.
  // An empty "email" falls back to "preferred_username", while a number gives no address. An
  // expiry of -1 or 30.0 is replaced by 3600. A hint may differ in case, and the address then
  // keeps the ID token's spelling.
  const Case cases[] = {
      {Provider::Google,
       false,
       {},
       {{"refresh_token", "r"}, {"id_token", alice}},
       "alice@example.com|Alice||3600"},
      {Provider::Google,
       false,
       {},
       {{"access_token", "a"}, {"id_token", alice}},
       "sign-in failed: the provider sent no refresh token"},
      {Provider::Google, false, {}, nullptr, "sign-in failed: the provider sent no refresh token"},
      {Provider::Google,
       false,
       {},
       {{"refresh_token", "r"}, {"scope", "openid"}, {"id_token", alice}},
       mail_sentence},
      {Provider::Google,
       true,
       {},
       {{"refresh_token", "r"}, {"scope", "openid " + events}},
       mail_sentence},
      {Provider::Google,
       true,
       {},
       {{"refresh_token", "r"}, {"scope", gmail + " " + events}},
       calendar_sentence},
      {Provider::Google,
       true,
       "Alice@Example.com",
       {{"refresh_token", "r"},
        {"scope", gmail + " " + calendars},
        {"id_token", alice},
        {"access_token", "a"},
        {"expires_in", 120}},
       "alice@example.com|Alice|a|120"},
      {Provider::Microsoft,
       true,
       {},
       {{"refresh_token", "r"},
        {"scope", "calendars.readwrite Calendars.ReadWrite.Shared MAILBOXSETTINGS.READWRITE"},
        {"id_token", jwt({{"preferred_username", "bob@contoso.example"}})}},
       "bob@contoso.example|||3600"},
      {Provider::Microsoft,
       true,
       {},
       {{"refresh_token", "r"}, {"scope", "Calendars.ReadWrite"}},
       calendar_sentence},
      {Provider::Microsoft,
       false,
       {},
       {{"refresh_token", "r"},
        {"id_token", jwt({{"email", ""}, {"preferred_username", "c@d.e"}})},
        {"expires_in", -1}},
       "c@d.e|||3600"},
      {Provider::Microsoft,
       false,
       {},
       {{"refresh_token", "r"},
        {"id_token", jwt({{"preferred_username", "f@g.h"}})},
        {"expires_in", 30.0}},
       "f@g.h|||3600"},
      {Provider::Google,
       false,
       {},
       {{"refresh_token", "r"}, {"id_token", "garbage"}},
       "sign-in failed: the provider did not say which address signed in"},
      {Provider::Google,
       false,
       {},
       {{"refresh_token", "r"}, {"id_token", jwt({{"email", 7}})}},
       "sign-in failed: the provider did not say which address signed in"},
      {Provider::Google,
       true,
       "bob@example.com",
       {{"refresh_token", "r"}, {"id_token", alice}},
       "sign-in failed: you signed in as alice@example.com, but calendar was being turned on for "
       "bob@example.com. Sign in as bob@example.com."},
  };
  for (const Case& c : cases) {
    auto got = read_token_reply(c.provider, c.calendar, c.hint, c.reply);
    const std::string seen = got ? fmt::format("{}|{}|{}|{}", got->address, got->name,
                                               got->access_token, got->expires_in)
                                 : got.error().text();
    EXPECT_EQ(seen, c.result) << c.reply.dump();
    if (got) {
      // The refresh token is not part of the compared text, so it is checked apart; the accepted
      // cases all send "r".
      EXPECT_EQ(got->refresh_token, "r");
    }
  }
}

class OAuthSignInSave : public testing::StoreFixture {
 protected:
  // Supplies the secret store and the token cache that save_account and save_grant write to, so
  // the test can read back what they stored.
  std::shared_ptr<context::Context> context_ = testing::test_context();
};

TEST_F(OAuthSignInSave, NewAccountsPerProvider) {
  SignedIn google{"ann@gmail.example", "Ann", "rt-g", "", 3600};
  auto a = save_account(store_, Provider::Google, google, *context_->secrets, *context_->tokens);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->kind, model::AccountKind::Gmail);
  EXPECT_EQ(a->username, "ann@gmail.example");
  EXPECT_EQ(a->display_name, "Ann");
  // Gmail accounts get their server settings from the provider, as SignedIn carries none.
  EXPECT_EQ(std::tie(a->imap_host, a->imap_port, a->smtp_host, a->smtp_port),
            std::make_tuple("imap.gmail.com", 993, "smtp.gmail.com", 465));
  EXPECT_EQ(secrets::password(*context_->secrets, a->secret_ref), "rt-g");
  // No access token came, so none is cached.
  EXPECT_EQ(context_->tokens->lookup(a->secret_ref), std::nullopt);

  // The same address at Microsoft is another account; an access token is cached.
  SignedIn microsoft{"ANN@gmail.example", "", "rt-m", "at-m", 3600};
  // The address differs from the first only in letter case, which the account lookup ignores, so
  // it is the provider that must keep the two apart.
  auto b =
      save_account(store_, Provider::Microsoft, microsoft, *context_->secrets, *context_->tokens);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(b->kind, model::AccountKind::Graph);
  // A Graph account has no IMAP or SMTP servers, so hosts stay empty and ports 0.
  EXPECT_EQ(std::tie(b->imap_host, b->imap_port, b->smtp_host, b->smtp_port),
            std::make_tuple("", 0, "", 0));
  EXPECT_EQ(context_->tokens->lookup(b->secret_ref), "at-m");

  // A grant replaces the refresh token of the account it is for.
  ASSERT_TRUE(save_grant(*a, SignedIn{"ann@gmail.example", "", "rt-g2", "at-g2", 3600},
                         *context_->secrets, *context_->tokens));
  EXPECT_EQ(secrets::password(*context_->secrets, a->secret_ref), "rt-g2");
  // The lookup for this account found nothing before, so the grant has to add to the cache as well
  // as replace the stored secret.
  EXPECT_EQ(context_->tokens->lookup(a->secret_ref), "at-g2");
  // One row per provider; the grant works on the existing account and adds none.
  EXPECT_EQ(count("account"), 2);
}

}  // namespace
}  // namespace vorel::oauth
