#pragma once
// The XML file that keeps the known field-bus devices across restarts.

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

namespace persistency {

// Holds the whole store file as one property tree; the tree in memory is the master
// copy and Write() replaces the file as a whole.
//
// No lock of its own: the owner serialises every Data() change and Write() (the
// application's save lock); the store is read without that lock only during set-up.
class PropertyStore {
 public:
  using Ptr = std::shared_ptr<PropertyStore>;

  // Loads the file at file_path if one exists (throws boost's xml_parser_error when
  // it cannot be read, is blank, holds a NUL, nests deeper than util::kMaxNesting or
  // is not well-formed XML); otherwise the tree starts empty.
  static Ptr Create(const std::string& file_path);
  // A store for file_path that starts empty whatever the file holds (after the file
  // could not be read); its first Write() replaces the file.
  static Ptr CreateEmpty(const std::string& file_path);

  explicit PropertyStore(const std::string& file_path);
  virtual ~PropertyStore() = default;

  PropertyStore(const PropertyStore&) = delete;
  PropertyStore& operator=(const PropertyStore&) = delete;

  boost::property_tree::ptree& Data();

  // Replaces the file with the tree. The new content goes to a temporary file beside
  // the store file, is flushed to disk and then renamed over the store file, so a
  // crash or a full disk leaves either the old or the new file, never none or half.
  // Returns false (with one line on stderr) when the file could not be replaced.
  bool Write();

 private:
  struct Empty {};
  PropertyStore(const std::string& file_path, Empty);

  boost::property_tree::ptree data_;
  std::string file_path_;
};

}  // namespace persistency
