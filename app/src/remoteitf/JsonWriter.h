#pragma once
// Compact JSON text of the REST API's answers, written straight from the values
// instead of through a property tree, which costs an allocation and a sorted
// insert per node: the device list of a full bus has over a thousand of them.
//
// The text is the one the API has always sent (Boost's property-tree writer,
// compact): every value is a string; '"', '\\' and '/' are escaped, control
// characters become \b \f \n \r \t or \u00XX (upper-case hex); well-formed
// UTF-8 is copied as it is, and every byte that is not part of it becomes \ufffd,
// because it would make the whole answer invalid JSON.
//
// Threads: a writer belongs to the thread that renders one answer.

#include <string>
#include <string_view>

namespace remoteitf {

class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A member's name; its value (a string, object or array) follows.
  void Key(std::string_view key);
  void String(std::string_view value);
  // An unsigned number, written as its decimal string ("5").
  void Unsigned(unsigned long long value);
  // Key and value in one.
  void Member(std::string_view key, std::string_view value);
  void Member(std::string_view key, unsigned long long value);

  std::string_view Text() const { return std::string_view(text_.data(), size_); }
  std::string Release();
  // Room for what the caller expects to write.
  void Reserve(std::size_t bytes);

 private:
  void Open(char bracket);
  void Close(char bracket);
  // Space for at least bytes more characters at the end of the text; the caller
  // writes there and moves size_ past what it wrote.
  char* Room(std::size_t bytes) {
    if (text_.size() - size_ < bytes) Grow(bytes);
    return &text_[size_];
  }
  void Grow(std::size_t bytes);
  // Writes the separating comma when one is due.
  char* Separated(char* out) const {
    if (need_comma_) *out++ = ',';
    return out;
  }
  void Done(char* end) { size_ = static_cast<std::size_t>(end - text_.data()); }

  // The text is text_[0, size_); the rest of text_ is room, so that values are
  // copied in by pointer instead of by one append per piece.
  std::string text_;
  std::size_t size_ = 0;
  bool need_comma_ = false;  // a value was written in the current object or array
};

}  // namespace remoteitf
