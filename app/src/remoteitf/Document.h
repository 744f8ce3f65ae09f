#pragma once
// A result that is not JSON: a body with its own content type, sent as a download
// under a file name (the history's CSV).

#include <string>

namespace remoteitf {

struct Document {
  std::string content_type;  // "text/csv; charset=UTF-8"
  std::string file_name;     // named in Content-Disposition: attachment
  std::string body;
};

}  // namespace remoteitf
