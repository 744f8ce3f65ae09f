// The digest login against answers made as a browser makes them: what is granted, what
// is refused (and whether as stale, so that the browser repeats without asking), the
// nonce counts, the nonces' lifetime and the bound of the table.
#include <gtest/gtest.h>
#include <civetweb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "restapi/DigestLogin.h"

namespace {

using restapi::DigestLogin;
using Verdict = DigestLogin::Verdict;

// The realm is part of every password hash, so the users file, the browser's answer and the login
// under test must all use the same one.
const char kRealm[] = "ostrelbox";

// Hashes "a:b:c". mg_md5 joins its arguments up to the closing nullptr, which must not be left
// out, and writes 32 hex digits and a terminator, hence 33 bytes. With user, realm and password
// this is also the hash stored in the users file.
std::string Md5(const std::string& a, const std::string& b, const std::string& c) {
  char digest[33];
  mg_md5(digest, a.c_str(), ":", b.c_str(), ":", c.c_str(), nullptr);
  return digest;
}

// The parts of a browser's Authorization header.
struct Answer {
  std::string user = "admin";
  std::string password = "full-secret";
  std::string realm = kRealm;
  std::string method = "GET";
  std::string uri = "/api";
  // The one part without a usable default: a test has to fill it from a challenge before calling
  // Header.
  std::string nonce;
  // Eight hex digits that count the uses of a nonce; a browser raises it with each request.
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
  std::string qop = "auth";

  // Computes the response as MD5(ha1:nonce:nc:cnonce:qop:ha2), where ha1 covers user, realm and
  // password and ha2 covers method and URI. Everything is computed anew from the fields on each
  // call, so a changed field gives a consistent new answer and not a damaged one. The password
  // itself does not appear in the header.
  std::string Header() const {
    const std::string ha1 = Md5(user, realm, password);
    char ha2[33];
    mg_md5(ha2, method.c_str(), ":", uri.c_str(), nullptr);
    char response[33];
    mg_md5(response, ha1.c_str(), ":", nonce.c_str(), ":", nc.c_str(), ":", cnonce.c_str(), ":", qop.c_str(), ":",
           ha2, nullptr);
    // The malformed-header test cuts and replaces pieces of this exact text, such as ", qop=auth"
    // and "algorithm=MD5", so a change of order, spacing or quotes here must be followed there.
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", algorithm=MD5, response=\"" + response + "\", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce +
           "\"";
  }
};

// Gives each test its own users file and a clock that moves only when the test moves it, so
// lifetimes are checked without waiting.
class DigestLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/digest-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // As htdigest writes it, with what civetweb also reads: comments and an include.
    std::ofstream(dir_ + "/more") << "guest:" << kRealm << ":" << Md5("guest", kRealm, "read-secret") << "\n";
    // Puts obstacles before the right entry: a comment, an entry for the same user under another
    // realm, and blanks after the hash. Admin's login succeeds only if the reader passes over the
    // first two and ignores the blanks; guest is found only by following the include.
    std::ofstream(dir_ + "/htdigest") << ":# the box's users\n"
                                      << "admin:other-realm:" << Md5("admin", "other-realm", "x") << "\n"
                                      << "admin:" << kRealm << ":" << Md5("admin", kRealm, "full-secret") << "  \n"
                                      << ":include=" << dir_ << "/more\n";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The clock lambda reads now_ at each call, so moving now_ affects logins that already exist.
  // Logins with different secrets stand for different runs of the server.
  DigestLogin MakeLogin(const std::string& secret = "the secret") {
    return DigestLogin(kRealm, dir_ + "/htdigest", secret, [this] { return now_; });
  }

  // Takes the text between the quotes after nonce=; 7 is the length of nonce=" with its quote. The
  // challenge must contain a nonce.
  static std::string NonceOf(const std::string& challenge) {
    const std::string::size_type start = challenge.find("nonce=\"") + 7;
    return challenge.substr(start, challenge.find('"', start) - start);
  }

  DigestLogin::Result Check(DigestLogin& login, const std::string& method, const std::string& path,
                            const char* query, const std::string& header) {
    // The request takes plain pointers, and the header string outlives the call that uses them.
    return login.Check({method, path, query, header.c_str()});
  }

  std::string dir_;
  // Starts at 100 hours after the clock's epoch and stands still until a test adds to it.
  DigestLogin::Clock::time_point now_ = DigestLogin::Clock::time_point() + std::chrono::hours(100);
};

TEST_F(DigestLoginTest, GrantsOnlyTheRightAnswerForThisRequest) {
  DigestLogin login = MakeLogin();
  // Same users and realm but another secret, so a nonce it issues must be foreign to the first
  // login.
  DigestLogin other_run = MakeLogin("another secret");
  struct Case {
    const char* what;
    std::string method;  // of the request
    std::string path;    // decoded, as civetweb gives it
    const char* query;
    // Runs before the header is built, so the hash fits the changed fields. A refusal then comes
    // from the rule under test and not from a broken hash.
    std::function<void(Answer&)> change;  // of a right answer for GET /api with a fresh nonce
    Verdict verdict;
    bool nonce_replaced = false;  // in the header, after the answer was made
  };
  // The URI in the answer must name the request's own path and query, with the path compared after
  // decoding: "/api/a%20b" fits the path "/api/a b". The two outcomes for a bad nonce matter: an
  // answer rightly computed over an unknown nonce is stale, as the password was proved, while one
  // whose hash does not fit its nonce is invalid.
  const Case cases[] = {
      {"good", "GET", "/api", nullptr, [](Answer&) {}, Verdict::kGranted},
      {"good with a query", "GET", "/api/v1/files/config/user", "item=a%20b.txt",
       [](Answer& a) { a.uri = "/api/v1/files/config/user?item=a%20b.txt"; }, Verdict::kGranted},
      {"good, path encoded", "GET", "/api/a b", nullptr, [](Answer& a) { a.uri = "/api/a%20b"; }, Verdict::kGranted},
      {"good, user of an included file", "GET", "/api", nullptr,
       [](Answer& a) {
         a.user = "guest";
         a.password = "read-secret";
       },
       Verdict::kGranted},
      {"other URI", "GET", "/api/v1/system/ops/reboot", nullptr, [](Answer&) {}, Verdict::kInvalid},
      {"other query", "GET", "/api/v1/devicemanager/props", "device_connection_timeout_in_seconds=5",
       [](Answer& a) { a.uri = "/api/v1/devicemanager/props"; }, Verdict::kInvalid},
      {"query the request has not", "GET", "/api", nullptr, [](Answer& a) { a.uri = "/api?x=1"; },
       Verdict::kInvalid},
      {"other method", "POST", "/api", nullptr, [](Answer&) {}, Verdict::kInvalid},
      {"answer's method changed to match", "POST", "/api", nullptr, [](Answer& a) { a.method = "POST"; },
       Verdict::kGranted},
      {"forged nonce", "GET", "/api", nullptr, [](Answer& a) { a.nonce = std::string(64, 'a'); }, Verdict::kStale},
      {"nonce of an earlier run", "GET", "/api", nullptr,
       [&other_run](Answer& a) { a.nonce = NonceOf(other_run.Challenge(false)); }, Verdict::kStale},
      {"nonce changed after the answer", "GET", "/api", nullptr, [](Answer&) {}, Verdict::kInvalid, true},
      {"wrong password", "GET", "/api", nullptr, [](Answer& a) { a.password = "guess"; }, Verdict::kInvalid},
      {"unknown user", "GET", "/api", nullptr, [](Answer& a) { a.user = "mallory"; }, Verdict::kInvalid},
      {"other realm", "GET", "/api", nullptr,
       [](Answer& a) {
         a.realm = "other-realm";
         a.password = "x";
       },
       Verdict::kInvalid},
      {"qop auth-int", "GET", "/api", nullptr, [](Answer& a) { a.qop = "auth-int"; }, Verdict::kInvalid},
      {"nonce count zero", "GET", "/api", nullptr, [](Answer& a) { a.nc = "00000000"; }, Verdict::kInvalid},
      {"nonce count no number", "GET", "/api", nullptr, [](Answer& a) { a.nc = "0000000g"; }, Verdict::kInvalid},
      {"nonce count too long", "GET", "/api", nullptr, [](Answer& a) { a.nc = "100000001"; }, Verdict::kInvalid},
      {"no cnonce", "GET", "/api", nullptr, [](Answer& a) { a.cnonce = ""; }, Verdict::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer;
    // Every case gets a fresh nonce; with a shared one the count 00000001 would already be used up
    // by the first granted case.
    answer.nonce = NonceOf(login.Challenge(false));
    c.change(answer);
    std::string text = answer.Header();
    if (c.nonce_replaced) {
      // Swaps in another genuine nonce after hashing. The nonce by itself would be acceptable, so
      // only the hash can give the exchange away. The clock has not moved between the two
      // challenges, so they must differ by more than the time.
      text.replace(text.find(answer.nonce), answer.nonce.size(), NonceOf(login.Challenge(false)));
    }
    const DigestLogin::Result result = Check(login, c.method, c.path, c.query, text);
    EXPECT_EQ(result.verdict, c.verdict);
    // The user name is reported for refused answers too, even for an unknown user, so a name in
    // the result does not mean a successful login.
    EXPECT_EQ(result.user, answer.user);
  }
}

// Starts from one good header and damages it in one place per case. The good one is not sent in
// between, so its nonce count is still free for the last check.
TEST_F(DigestLoginTest, MalformedHeadersAreRefused) {
  DigestLogin login = MakeLogin();
  Answer answer;
  answer.nonce = NonceOf(login.Challenge(false));
  const std::string good = answer.Header();
  // Works on a copy and removes the first occurrence of the part. The part must be present, as
  // erase throws when find returns npos.
  const auto without = [&good](const std::string& part) {
    std::string text = good;
    text.erase(text.find(part), part.size());
    return text;
  };
  const std::string cases[] = {
      "",
      "Digest",
      "Digest ",
      "Basic YWRtaW46ZnVsbC1zZWNyZXQ=",
      "Digestusername=\"admin\"",
      good.substr(0, good.size() - 1),                                  // unterminated quote
      good + ", nc=00000002",                                           // a parameter twice
      good + ", =x",                                                    // no name
      good + ", x",                                                     // no value
      good + " x=1",                                                    // no comma
      without(", uri=\"/api\""),
      without(", response=\"" + good.substr(good.find("response=\"") + 10, 32) + "\""),
      without(", qop=auth"),
      [&] {
        // The replace call returns a reference to the local string, but the lambda's deduced
        // return type is a plain std::string, so a copy leaves the lambda.
        std::string text = good;
        return text.replace(text.find("algorithm=MD5"), 13, "algorithm=SHA-256");
      }(),
      [&] {
        std::string text = good;
        const std::string::size_type at = text.find("response=\"") + 10;
        // 31 digits where an MD5 response has 32, so the length alone makes it wrong.
        return text.replace(at, 32, std::string(31, '0'));
      }(),
      [&] {
        std::string text = good;
        const std::string::size_type at = text.find("response=\"") + 10;
        // The right length, but not hex digits.
        return text.replace(at, 32, std::string(32, 'x'));
      }(),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Check(login, "GET", "/api", nullptr, text).verdict, Verdict::kInvalid);
  }
  // A missing header has its own verdict, apart from the empty one in the table above, which
  // counts as invalid.
  EXPECT_EQ(login.Check({"GET", "/api", nullptr, nullptr}).verdict, Verdict::kNoCredentials);
  // Quoted values may hold escaped quotes, names any case; blanks and empty list elements are allowed.
  std::string spaced = good;
  // Replaces the seven characters of "Digest " by a lower-case scheme name, two blanks and an
  // empty list element.
  spaced.replace(0, 7, "digest  ,");
  // The backslash escapes the "a", so the value still reads as /api and the hash made over /api
  // fits.
  spaced.replace(spaced.find("uri=\"/api\""), 10, "URI = \"/\\api\"");
  // Granted with the count 00000001, which also shows that none of the refused variants used it
  // up.
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, spaced).verdict, Verdict::kGranted);
}

// Counts may arrive out of order, since a browser sends requests in parallel, but each is good for
// one grant. The login remembers the highest count and which of the 63 below it were used;
// anything older is refused, as it can no longer tell whether it was used.
TEST_F(DigestLoginTest, EachNonceCountIsTakenOnce) {
  DigestLogin login = MakeLogin();
  Answer answer;
  answer.nonce = NonceOf(login.Challenge(false));
  // Builds a new, rightly hashed answer for each count, so the verdict depends on the count alone.
  const auto send = [&](const char* nc) {
    answer.nc = nc;
    return Check(login, "GET", "/api", nullptr, answer.Header()).verdict;
  };
  // The steps build on each other and must keep their order. Counts are hexadecimal: after 0x50
  // (80), 0x11 (17) is 63 below and still taken, while 0x10 (16) is 64 below and stale although it
  // was never sent.
  struct Step {
    const char* nc;
    Verdict verdict;
  } steps[] = {
      {"00000001", Verdict::kGranted},  {"00000001", Verdict::kStale},    // replayed
      {"00000003", Verdict::kGranted},  {"00000002", Verdict::kGranted},  // out of order
      {"00000002", Verdict::kStale},    {"00000003", Verdict::kStale},
      {"00000050", Verdict::kGranted},  {"00000011", Verdict::kGranted},  // 63 below the highest
      {"00000010", Verdict::kStale},                                       // 64 below: too old to tell
      {"00000051", Verdict::kGranted},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nc);
    EXPECT_EQ(send(step.nc), step.verdict);
  }
  // The same nonce count with another nonce is another answer.
  answer.nonce = NonceOf(login.Challenge(false));
  EXPECT_EQ(send("00000001"), Verdict::kGranted);
}

TEST_F(DigestLoginTest, NoncesExpireAndStaleChallengesSayIt) {
  DigestLogin login = MakeLogin();
  Answer answer;
  answer.nonce = NonceOf(login.Challenge(false));
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kGranted);
  // The age runs from the issue of the nonce and not from its last use: a grant one millisecond
  // before the end does not prolong it, and two milliseconds later it is stale.
  now_ += DigestLogin::kNonceLifetime - std::chrono::milliseconds(1);
  answer.nc = "00000002";
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kGranted);
  now_ += std::chrono::milliseconds(2);
  // A new count each time, because a repeated one would be stale as well and hide whether the age
  // was the reason.
  answer.nc = "00000003";
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kStale);
  // An unanswered one as well.
  answer.nonce = NonceOf(login.Challenge(false));
  // Relies on kNonceLifetime being shorter than 20 minutes.
  now_ += std::chrono::minutes(20);
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kStale);

  const std::string challenge = login.Challenge(true);
  // rfind with start 0 can match only at the beginning, so this checks the prefix; the result 0
  // means it is there.
  EXPECT_EQ(challenge.rfind("Digest qop=\"auth\", realm=\"ostrelbox\", nonce=\"", 0), 0u) << challenge;
  EXPECT_NE(challenge.find(", stale=true"), std::string::npos);
  EXPECT_EQ(login.Challenge(false).find("stale"), std::string::npos);
  // Two at once are two nonces.
  EXPECT_NE(NonceOf(login.Challenge(false)), NonceOf(login.Challenge(false)));
}

// Logout: the retired nonce is refused as invalid, not as stale (a stale answer would
// let the browser log in again on its own); other nonces stay good.
TEST_F(DigestLoginTest, ARetiredNonceIsRefusedAsInvalid) {
  DigestLogin login = MakeLogin();
  Answer answer;
  answer.nonce = NonceOf(login.Challenge(false));
  Answer other;
  other.nonce = NonceOf(login.Challenge(false));
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kGranted);
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, other.Header()).verdict, Verdict::kGranted);
  // Retire takes the whole Authorization header, as the request brought it, and finds the nonce in
  // it.
  login.Retire(answer.Header().c_str());
  // A header that cannot be parsed must neither fail nor retire anything else; the other nonce is
  // checked afterwards.
  login.Retire("Digest garbage");
  // Both answers move to an unused count, so the refusal below comes from the retirement and not
  // from a repeated count.
  answer.nc = "00000002";
  other.nc = "00000002";
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kInvalid);
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, other.Header()).verdict, Verdict::kGranted);
}

// The table keeps kMaxNonces answered nonces; a dropped one, and an older one answered
// only now, cannot come back with the counts forgotten.
TEST_F(DigestLoginTest, TheTableIsBoundedAndForgetsNothingItDropped) {
  DigestLogin login = MakeLogin();
  // Its nonce is issued before all others but not sent until the table has overflowed.
  Answer never_answered;
  never_answered.nonce = NonceOf(login.Challenge(false));
  // One more than the table holds, so answering the last nonce pushes out exactly one, the oldest.
  std::vector<Answer> answered(DigestLogin::kMaxNonces + 1);
  for (Answer& answer : answered) {
    // Gives each nonce its own issue time, so it is clear which one is the oldest.
    now_ += std::chrono::milliseconds(1);
    answer.nonce = NonceOf(login.Challenge(false));
    ASSERT_EQ(Check(login, "GET", "/api", nullptr, answer.Header()).verdict, Verdict::kGranted);
  }
  // Both use a count that was never sent, so only the nonce can be the reason. The first was
  // dropped with its counts; the second was never in the table but is older than the dropped one,
  // and the login cannot tell the two apart. Stale lets the browser go on with a new nonce.
  for (Answer* answer : {&answered.front(), &never_answered}) {
    answer->nc = "00000002";
    EXPECT_EQ(Check(login, "GET", "/api", nullptr, answer->Header()).verdict, Verdict::kStale);
  }
  answered.back().nc = "00000002";
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answered.back().Header()).verdict, Verdict::kGranted);
  // The second oldest is still known, so no more than one nonce was dropped.
  answered[1].nc = "00000002";
  EXPECT_EQ(Check(login, "GET", "/api", nullptr, answered[1].Header()).verdict, Verdict::kGranted);
}

// A users file that cannot be read has a verdict of its own, which keeps a fault of the box apart
// from a wrong password. The user name is taken from the header and reported all the same.
TEST_F(DigestLoginTest, UnreadableFileLetsNobodyIn) {
  DigestLogin login(kRealm, dir_ + "/missing", "the secret", [this] { return now_; });
  Answer answer;
  answer.nonce = NonceOf(login.Challenge(false));
  const DigestLogin::Result result = Check(login, "GET", "/api", nullptr, answer.Header());
  EXPECT_EQ(result.verdict, Verdict::kFileUnreadable);
  EXPECT_EQ(result.user, "admin");
}

// Workers check at once: every answer is granted exactly once however they race.
TEST_F(DigestLoginTest, ConcurrentChecksGrantEachAnswerOnce) {
  DigestLogin login = MakeLogin();
  std::vector<std::string> headers;
  // 50 nonces with 4 counts each make 200 different answers. The counts lie close together, so one
  // that loses the race is never too old to be taken.
  for (int n = 0; n < 50; ++n) {
    Answer answer;
    answer.nonce = NonceOf(login.Challenge(false));
    for (int count = 1; count <= 4; ++count) {
      // Room for eight hex digits and the terminator.
      char nc[9];
      std::snprintf(nc, sizeof(nc), "%08x", count);
      answer.nc = nc;
      headers.push_back(answer.Header());
    }
  }
  // Raised by several threads at once, so it has to be atomic; the headers are only read.
  std::atomic<int> granted{0};
  std::vector<std::thread> workers;
  // Each of the eight workers sends the whole list, so every answer is checked eight times and
  // must be granted to one worker only.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (const std::string& header : headers) {
        if (login.Check({"GET", "/api", nullptr, header.c_str()}).verdict == Verdict::kGranted) {
          ++granted;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Exactly 200 grants out of 1600 checks: more would mean a count taken twice, fewer a good
  // answer lost in the race.
  EXPECT_EQ(granted.load(), static_cast<int>(headers.size()));
}

}  // namespace
