/*
 * Decides whether a request's Digest header proves knowledge of a password in an htdigest file.
 * Challenge hands out a nonce that carries its own HMAC, so a nonce coming back can be recognised
 * by recomputing it, without a record of it. Check first compares the header's fields with the
 * request, then recomputes the response from the stored hash, and looks at the nonce only when
 * that matches. The last step, TakeCount, uses up the request's count in answered_, the table that
 * Retire and IsRetired share with it under mutex_.
 */
#include "restapi/DigestLogin.h"

#include <civetweb.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "util/Sha256.h"

namespace restapi {

namespace {

// The secret's length: that of the HMAC's digest.
constexpr std::size_t kSecretSize = 32;
// A nonce: issue time and serial (8 bytes each), then the first half of their HMAC.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;
// How deep ":include=" lines of htdigest files nest, as civetweb reads them.
constexpr int kIncludeDepth = 9;

const char kHexDigits[] = "0123456789abcdef";

std::string Hex(const uint8_t* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0xF];
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(const std::string& text) {
  for (const char c : text) {
    if (HexValue(c) < 0) {
      return false;
    }
  }
  return true;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

// In time independent of where they differ, letter case of hex digits ignored.
bool SameHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Differing bits are gathered over the whole length instead of returning at the first mismatch,
  // which would let the duration tell how much of the text matched.
  unsigned difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned>(Lower(a[i]) ^ Lower(b[i]));
  }
  return difference == 0;
}

// Both sources may deliver fewer bytes than asked for or be interrupted by a signal, so each loops
// and got carries the progress from the first to the second. A partly filled secret is never
// returned: falling short throws.
std::string Secret() {
  std::string secret(kSecretSize, '\0');
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::getrandom(&secret[got], secret.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < secret.size()) {
    // A kernel without the call: its device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < secret.size()) {
        const ssize_t n = ::read(fd, &secret[got], secret.size() - got);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  if (got < secret.size()) {
    throw std::runtime_error("no random bytes for the login's secret");
  }
  return secret;
}

// The parameters of "Digest name=value, name="quoted value", ..." with lower-case
// names; false when the header is of another scheme, malformed or names one twice.
bool ParseDigest(const std::string& header, std::map<std::string, std::string>& params) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The blank after the scheme is part of the test, so that "Digestive x=1" is not taken for
  // Digest; with it checked at index 6, parsing can start at 7.
  if (header.size() < 7 || !EqualsIgnoringCase(header.substr(0, 6), "Digest") || !blank(header[6])) {
    return false;
  }
  const std::size_t n = header.size();
  std::size_t i = 7;
  for (;;) {
    while (i < n && (blank(header[i]) || header[i] == ',')) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    std::string name;
    // A quote ends the name too, so that a stray one fails the test for '=' below instead of
    // becoming part of a name.
    while (i < n && header[i] != '=' && header[i] != ',' && header[i] != '"' && !blank(header[i])) {
      name += Lower(header[i++]);
    }
    while (i < n && blank(header[i])) {
      ++i;
    }
    if (name.empty() || i >= n || header[i] != '=') {
      return false;
    }
    ++i;
    while (i < n && blank(header[i])) {
      ++i;
    }
    std::string value;
    if (i < n && header[i] == '"') {
      // Commas and blanks inside quotes belong to the value, which matters for uris and user names
      // that contain them. Text that ends before the closing quote makes the whole header
      // malformed.
      for (++i;; ++i) {
        if (i >= n) {
          return false;
        }
        if (header[i] == '"') {
          ++i;
          break;
        }
        // Steps over the backslash and takes the next character literally, so an escaped quote
        // does not end the value; a backslash as the very last character is malformed.
        if (header[i] == '\\' && ++i >= n) {
          return false;
        }
        value += header[i];
      }
    } else {
      while (i < n && header[i] != ',' && !blank(header[i])) {
        value += header[i++];
      }
    }
    while (i < n && blank(header[i])) {
      ++i;
    }
    // After a value only a comma or the end may follow. emplace does not overwrite, so a second
    // "nc" or "NC" (names are lower-cased by now) fails the header instead of leaving open which
    // one counts.
    if ((i < n && header[i] != ',') || !params.emplace(name, value).second) {
      return false;
    }
  }
  return !params.empty();
}

enum class Lookup { kFound, kNotFound, kUnreadable };

// The HA1 of user in realm, read as civetweb reads htdigest files: "user:realm:ha1"
// lines (the first for user and realm decides), trailing blanks ignored, ":#" comments
// and ":include=file" lines.
Lookup FindHa1(const std::string& path, const std::string& user, const std::string& realm, int depth,
               std::string& ha1) {
  // Ends the recursion even when files include each other in a circle. Starting from 9, the
  // credentials file and eight levels of includes below it are read.
  if (depth == 0) {
    return Lookup::kNotFound;
  }
  std::ifstream file(path);
  if (!file) {
    return Lookup::kUnreadable;
  }
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && (std::isspace(static_cast<unsigned char>(line.back())) ||
                             std::iscntrl(static_cast<unsigned char>(line.back())))) {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    if (line[0] == ':') {
      // Only a hit in the included file ends the search; one that lacks the user or cannot be
      // opened is passed over and reading goes on with the next line. Thus kUnreadable reaches
      // Check only for the credentials file itself. The name is opened as written, so a relative
      // one starts at the process's working directory.
      if (line.compare(1, 8, "include=") == 0 &&
          FindHa1(line.substr(9), user, realm, depth - 1, ha1) == Lookup::kFound) {
        return Lookup::kFound;
      }
      continue;
    }
    const std::size_t first = line.find(':');
    // Without a first colon the second is npos as well, so one test below skips lines with fewer
    // than two colons.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    if (line.compare(0, first, user) == 0 && first == user.size() &&
        line.compare(first + 1, second - first - 1, realm) == 0 && second - first - 1 == realm.size()) {
      ha1 = line.substr(second + 1);
      return Lookup::kFound;
    }
  }
  return Lookup::kNotFound;
}

// mg_md5 takes a variable argument list that must end with nullptr, which a vector cannot be
// spread into; hence one written-out call for each length in use: 3 parts for method and uri, 11
// for the final response. The buffer holds 32 hex digits and the terminator.
std::string Md5(const std::vector<const char*>& parts) {
  char digest[33];
  switch (parts.size()) {
    case 3:
      mg_md5(digest, parts[0], parts[1], parts[2], nullptr);
      break;
    case 11:
      mg_md5(digest, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7], parts[8],
             parts[9], parts[10], nullptr);
      break;
    default:
      throw std::logic_error("Md5: unexpected parts");
  }
  return digest;
}

// The header's uri names the request: its path decoded as civetweb decodes the
// request's, its query as sent.
bool NamesTheRequest(const std::string& uri, const DigestLogin::Request& request) {
  const std::size_t question = uri.find('?');
  const std::string path = uri.substr(0, question);
  // Decoding never lengthens the text, so its size plus one for the terminator is enough. The
  // final 0 in the call below leaves '+' as it is, since this is a path and not form data.
  std::string decoded(path.size() + 1, '\0');
  const int length =
      mg_url_decode(path.c_str(), static_cast<int>(path.size()), &decoded[0], static_cast<int>(decoded.size()), 0);
  if (length < 0) {
    return false;
  }
  decoded.resize(static_cast<std::size_t>(length));
  if (decoded != request.path) {
    return false;
  }
  // "/a" and "/a?" are different requests: without a '?' the query must be nullptr, with one it
  // must be present, even if empty.
  if (question == std::string::npos) {
    return request.query == nullptr;
  }
  return request.query != nullptr && uri.compare(question + 1, std::string::npos, request.query) == 0;
}

// "1" to "ffffffff"; 0 for anything else.
uint64_t NonceCount(const std::string& text) {
  // The checks keep std::stoull from throwing, as it would on an empty or non-hex text. "00000000"
  // also yields 0, which Check refuses like a malformed count.
  if (text.empty() || text.size() > 8 || !IsHex(text)) {
    return 0;
  }
  return std::stoull(text, nullptr, 16);
}

}  // namespace

DigestLogin::DigestLogin(std::string realm, std::string credentials_file)
    : DigestLogin(std::move(realm), std::move(credentials_file), Secret(), &Clock::now) {}

DigestLogin::DigestLogin(std::string realm, std::string credentials_file, std::string secret, Now now)
    : realm_(std::move(realm)),
      credentials_file_(std::move(credentials_file)),
      secret_(std::move(secret)),
      now_(std::move(now)) {}

// With the default steady clock these milliseconds count from an arbitrary start, not from a
// calendar date. They are good for ages within one run, and a change of the system time does not
// move them.
uint64_t DigestLogin::NowMs() const {
  const auto since_epoch = now_().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Both numbers are written with the highest byte first, so that ReadNonce can parse their hex
// digits back directly. Key {1, 2} becomes "0000000000000001", "0000000000000002" and 32 digits of
// HMAC, 64 characters in all.
std::string DigestLogin::MakeNonce(NonceKey key) const {
  std::string bytes(kNonceBytes, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(key.first >> (56 - 8 * i));
    bytes[8 + i] = static_cast<char>(key.second >> (56 - 8 * i));
  }
  const util::Sha256Digest mac = util::HmacSha256(secret_, bytes);
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + Hex(mac.data(), kMacBytes);
}

// Rebuilds the complete nonce from the parsed key and compares, so the text format is defined in
// MakeNonce alone and a change there must keep the two 16-digit fields in front. The key is
// already overwritten when the HMAC turns out not to match; callers may use it only after true.
bool DigestLogin::ReadNonce(const std::string& nonce, NonceKey& key) const {
  if (nonce.size() != 2 * (kNonceBytes + kMacBytes) || !IsHex(nonce)) {
    return false;
  }
  key = {std::stoull(nonce.substr(0, 16), nullptr, 16), std::stoull(nonce.substr(16, 16), nullptr, 16)};
  return SameHex(MakeNonce(key), nonce);
}

bool DigestLogin::TakeCount(NonceKey key, uint64_t count, uint64_t now_ms) {
  // Held from the lookup to the update: otherwise two workers with the same count could both find
  // it untaken.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = answered_.find(key);
  if (found == answered_.end()) {
    // The counts of such a nonce may have been thrown away, so whether this one was used can no
    // longer be told; refusing costs a browser one more round trip. The flag is needed because {0,
    // 0} is itself a possible key.
    if (dropped_ && key <= dropped_up_to_) {
      return false;
    }
    // Expired nonces are refused before they get here: theirs go first.
    const uint64_t lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNonceLifetime).count();
    while (!answered_.empty() && now_ms - answered_.begin()->first.first > lifetime_ms) {
      answered_.erase(answered_.begin());
    }
    // The map is sorted by issue time and then serial, so begin() is the nonce issued first. This
    // one has not expired, and without the mark in dropped_up_to_ its old answers would be
    // accepted again as if for a new nonce.
    if (answered_.size() >= kMaxNonces) {
      dropped_up_to_ = std::max(dropped_up_to_, answered_.begin()->first);
      dropped_ = true;
      answered_.erase(answered_.begin());
    }
    // Bit 0 stands for the count just taken. The first count to arrive need not be 1, as requests
    // may overtake each other; lower ones can still follow within the window.
    answered_[key] = Counts{count, 1, false};
    return true;
  }
  Counts& counts = found->second;
  if (count > counts.highest) {
    // The bits move up so that bit 0 is the new highest. With highest 5 and taken 1, count 7
    // shifts by 2 and gives binary 101 (7 and 5 taken); count 6 then finds bit 1 clear and sets
    // it, and a second 6 is refused. Shifting a 64-bit value by 64 or more is undefined, hence the
    // case for long jumps.
    const uint64_t shift = count - counts.highest;
    counts.taken = (shift >= kCountWindow ? 0 : counts.taken << shift) | 1;
    counts.highest = count;
    return true;
  }
  const uint64_t below = counts.highest - count;
  if (below >= kCountWindow || (counts.taken & (uint64_t{1} << below)) != 0) {
    return false;
  }
  counts.taken |= uint64_t{1} << below;
  return true;
}

DigestLogin::Result DigestLogin::Check(const Request& request) {
  if (request.authorization == nullptr) {
    return {Verdict::kNoCredentials, ""};
  }
  std::map<std::string, std::string> params;
  if (!ParseDigest(request.authorization, params)) {
    return {Verdict::kInvalid, ""};
  }
  // The user is filled in before any check, so that refusals can name whom the header claims to
  // be. operator[] adds an empty entry for a missing parameter, which makes missing and empty the
  // same in the loop below.
  Result refused{Verdict::kInvalid, params["username"]};
  for (const char* required : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"}) {
    if (params[required].empty()) {
      return refused;
    }
  }
  // Looked up with find, unlike the required ones: the parameter may be absent, which stands for
  // MD5, and operator[] would create it empty and fail the comparison.
  const auto algorithm = params.find("algorithm");
  const uint64_t count = NonceCount(params["nc"]);
  if (params["realm"] != realm_ || !EqualsIgnoringCase(params["qop"], "auth") ||
      (algorithm != params.end() && !EqualsIgnoringCase(algorithm->second, "MD5")) || count == 0 ||
      params["response"].size() != 32 || !IsHex(params["response"]) || !NamesTheRequest(params["uri"], request)) {
    return refused;
  }
  std::string ha1;
  switch (FindHa1(credentials_file_, params["username"], realm_, kIncludeDepth, ha1)) {
    case Lookup::kFound:
      break;
    case Lookup::kNotFound:
      return refused;
    case Lookup::kUnreadable:
      return {Verdict::kFileUnreadable, params["username"]};
  }
  // The method comes from the request and not from the header, so an answer computed for GET does
  // not match when sent with POST.
  const std::string ha2 = Md5({request.method.c_str(), ":", params["uri"].c_str()});
  // nonce, nc, cnonce and qop go in exactly as sent, because the client hashed its own spelling:
  // "AUTH" or upper-case digits must not be normalised first.
  const std::string expected = Md5({ha1.c_str(), ":", params["nonce"].c_str(), ":", params["nc"].c_str(), ":",
                                    params["cnonce"].c_str(), ":", params["qop"].c_str(), ":", ha2.c_str()});
  if (!SameHex(expected, params["response"])) {
    return refused;
  }
  // The password is right: from here on the nonce decides.
  Result result{Verdict::kStale, params["username"]};
  NonceKey key;
  // Asked before the age and count checks, which would report a logged-out nonce as stale and have
  // the browser renew the login unasked.
  if (ReadNonce(params["nonce"], key) && IsRetired(key)) {
    return refused;
  }
  const uint64_t now_ms = NowMs();
  const uint64_t lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNonceLifetime).count();
  // The order matters: a time in the future is ruled out before the subtraction, which would wrap,
  // and TakeCount comes last because it uses the count up. An age of exactly 300000 ms still
  // passes, 300001 is stale.
  if (!ReadNonce(params["nonce"], key) || key.first > now_ms || now_ms - key.first > lifetime_ms ||
      !TakeCount(key, count, now_ms)) {
    return result;
  }
  result.verdict = Verdict::kGranted;
  return result;
}

void DigestLogin::Retire(const char* authorization) {
  std::map<std::string, std::string> params;
  NonceKey key;
  if (!ParseDigest(authorization, params) || !ReadNonce(params["nonce"], key)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = answered_.find(key);
  // A nonce without an entry was never accepted, so there is no login to end and none is created.
  // The mark lasts as long as the entry, since TakeCount changes only the counts.
  if (found != answered_.end()) {
    found->second.retired = true;
  }
}

bool DigestLogin::IsRetired(NonceKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = answered_.find(key);
  return found != answered_.end() && found->second.retired;
}

std::string DigestLogin::Challenge(bool stale) {
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The serial keeps two challenges of the same millisecond apart; with equal nonces, two
    // clients would use up each other's counts.
    serial = next_serial_++;
  }
  std::string realm;
  for (const char c : realm_) {
    // Quotes and backslashes would end or distort the quoted string; ParseDigest removes the
    // escapes again, so Check can compare with the plain realm_.
    if (c == '"' || c == '\\') {
      realm += '\\';
    }
    realm += c;
  }
  return "Digest qop=\"auth\", realm=\"" + realm + "\", nonce=\"" + MakeNonce({NowMs(), serial}) +
         "\", algorithm=MD5" + (stale ? ", stale=true" : "");
}

}  // namespace restapi
