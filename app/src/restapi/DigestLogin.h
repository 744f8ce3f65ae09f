#pragma once
// The digest login (RFC 7616 with MD5 and qop=auth, what browsers do natively) against
// an htdigest file, with the checks civetweb's own leaves out: an answer counts only
// for the method and URI it was made for, only with a nonce this login issued and
// that is younger than kNonceLifetime, and only once per nonce count.
//
// Nonces: the issue time and a serial number, with an HMAC-SHA256 over both under a
// secret drawn from the kernel when the login is made (each run of the application
// makes its own, so nonces of an earlier run are not taken). Nothing is kept for a nonce
// until it is first answered with the right password: a client that only asks cannot
// fill the table. The table holds the nonce counts of at most kMaxNonces answered
// nonces; beyond that the one issued first goes, and every nonce issued before it that
// is not in the table counts as used.
//
// Nonce counts: browsers send requests with one nonce over several connections at
// once, so the counts may arrive out of order. Each count is taken once: one above the
// highest so far, or one of the kCountWindow below it not taken yet. A replayed answer
// is refused.
//
// A right password with a nonce that is no longer good (expired, used, from an earlier
// run, not ours) is answered as stale: the browser repeats the request with the new
// nonce without asking the user. Nothing is given for it: only the password's holder
// (or the replay of an answer) gets there, and the new nonce needs the password.
//
// Threads: Check and Challenge run on civetweb's workers, several at once; mutex_
// guards the table. The rest is set in the constructor. The credentials file is read
// at every check, so that a changed file applies without a restart.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace restapi {

class DigestLogin {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A browser's login lasts as long as the user works; a new nonce costs it one round
  // trip without a question every 5 minutes.
  static constexpr std::chrono::minutes kNonceLifetime{5};
  // Nonces answered within kNonceLifetime: far more than a box's users make.
  static constexpr std::size_t kMaxNonces = 1024;
  static constexpr uint64_t kCountWindow = 64;

  // What a request brings: its method, its path as civetweb has decoded it (the
  // request_uri, without the query), its query as sent (nullptr without '?') and its
  // Authorization header (nullptr without).
  struct Request {
    std::string method;
    std::string path;
    const char* query = nullptr;
    const char* authorization = nullptr;
  };
  enum class Verdict {
    kGranted,
    kNoCredentials,    // no Authorization header
    kInvalid,          // malformed, other realm, URI or method, unknown user, wrong password
    kStale,            // the right password with a nonce that is no longer good
    kFileUnreadable,   // the credentials file cannot be read: nobody gets in
  };
  struct Result {
    Verdict verdict;
    std::string user;  // the user name the header claims, also when refused
  };

  // Draws the secret from the kernel; throws std::runtime_error when it cannot.
  DigestLogin(std::string realm, std::string credentials_file);
  // With a given secret and clock, for tests.
  DigestLogin(std::string realm, std::string credentials_file, std::string secret, Now now);

  DigestLogin(const DigestLogin&) = delete;
  DigestLogin& operator=(const DigestLogin&) = delete;

  Result Check(const Request& request);
  // Logout: the nonce of this Authorization header is refused from now on, as an
  // invalid answer and not as a stale one, so that the browser does not renew the
  // login on its own (a nonce dropped from the table later counts as used).
  void Retire(const char* authorization);
  // The WWW-Authenticate value of a 401 with a new nonce; stale=true after kStale.
  std::string Challenge(bool stale);

 private:
  // The identity of a nonce: its issue time (milliseconds of the clock) and serial.
  using NonceKey = std::pair<uint64_t, uint64_t>;
  struct Counts {
    uint64_t highest = 0;
    uint64_t taken = 0;  // bit i: highest - i was taken
    bool retired = false;
  };

  std::string MakeNonce(NonceKey key) const;
  // False for a nonce this login did not make.
  bool ReadNonce(const std::string& nonce, NonceKey& key) const;
  uint64_t NowMs() const;
  // Takes count for the nonce at now_ms; false when it was taken (or is too old to tell).
  bool TakeCount(NonceKey key, uint64_t count, uint64_t now_ms);
  bool IsRetired(NonceKey key);

  const std::string realm_;
  const std::string credentials_file_;
  const std::string secret_;
  const Now now_;

  std::mutex mutex_;
  uint64_t next_serial_ = 0;
  std::map<NonceKey, Counts> answered_;
  // Every nonce up to this one that is not in answered_ has been dropped from it.
  NonceKey dropped_up_to_{0, 0};
  bool dropped_ = false;
};

}  // namespace restapi
