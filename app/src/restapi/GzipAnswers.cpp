/*
 * Settles whether a client takes gzip and supplies the compressed text, reusing recent results.
 * Accepted reads the Accept-Encoding list element by element. Compressed keeps up to kKept results
 * in kept_, ordered from the most to the least recently used and guarded by mutex_.
 */
#include "restapi/GzipAnswers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <utility>

namespace restapi {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A weight of exactly zero ("q=0", "q=0.000") refuses the coding; any other, or
// none, accepts it.
bool WeightAccepts(std::string_view parameters) {
  while (!parameters.empty()) {
    // find gives npos when no separator follows; min turns that into the end of the text, and the
    // same clamp on end + 1 keeps remove_prefix within bounds.
    const std::size_t end = std::min(parameters.find(';'), parameters.size());
    const std::string_view parameter = Trimmed(parameters.substr(0, end));
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') {
      continue;
    }
    const std::string_view value = Trimmed(parameter.substr(2));
    // After the leading 0 only dots and zeros may follow for a refusal: "0.000" refuses, "0.5"
    // accepts because of the 5.
    return !(value.size() >= 1 && value[0] == '0' &&
             value.find_first_not_of(".0", 1) == std::string_view::npos);
  }
  return true;
}

}  // namespace

bool GzipAnswers::Accepted(const char* accept_encoding) {
  if (accept_encoding == nullptr) {
    return false;
  }
  // gzip named (or as x-gzip) decides by its own weight; "*" stands for a coding
  // the list does not name.
  bool named = false, named_accepts = false, star_accepts = false;
  std::string_view rest(accept_encoding);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(','), rest.size());
    const std::string_view element = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t semicolon = std::min(element.find(';'), element.size());
    const std::string_view coding = Trimmed(element.substr(0, semicolon));
    const bool accepts = WeightAccepts(element.substr(std::min(semicolon + 1, element.size())));
    if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip")) {
      named = true;
      named_accepts = named_accepts || accepts;
    } else if (coding == "*") {
      star_accepts = star_accepts || accepts;
    }
  }
  // "gzip;q=0, *" gives false: the star does not overrule a coding that was named.
  return named ? named_accepts : star_accepts;
}

std::shared_ptr<const std::string> GzipAnswers::Compressed(const std::string& key, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.key == key; });
    // The text is compared as well as the key, so an answer whose content has changed is
    // compressed anew.
    if (found != kept_.end() && found->text == text) {
      // Moves the hit to the front and the entries before it back by one, which keeps the order of
      // use.
      std::rotate(kept_.begin(), found, std::next(found));
      return kept_.front().gzip;
    }
  }
  // Done without the lock, so that others can fetch kept results meanwhile. kept_ may have changed
  // by the time it is taken again, hence the second search.
  auto gzip = std::make_shared<const std::string>(coder_.Compress(text));
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.key == key; });
  if (found == kept_.end()) {
    if (kept_.size() < kKept) {
      kept_.emplace_back();
    }
    // When full, the last entry, unused for longest, is overwritten. Callers still sending its
    // gzip hold their own shared_ptr to it.
    found = std::prev(kept_.end());
  }
  *found = Kept{key, std::move(text), gzip};
  std::rotate(kept_.begin(), found, std::next(found));
  return gzip;
}

}  // namespace restapi
