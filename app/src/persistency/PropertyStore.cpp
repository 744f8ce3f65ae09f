#include "persistency/PropertyStore.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <iostream>
#include <sstream>

#include "persistency/AtomicFile.h"
#include "util/NestingDepth.h"
#include "util/WholeFile.h"

namespace persistency {

namespace pt = boost::property_tree;

PropertyStore::Ptr PropertyStore::Create(const std::string& file_path) {
  return std::make_shared<PropertyStore>(file_path);
}

PropertyStore::Ptr PropertyStore::CreateEmpty(const std::string& file_path) {
  return Ptr(new PropertyStore(file_path, Empty()));
}

PropertyStore::PropertyStore(const std::string& file_path, Empty) : file_path_(file_path) {}

PropertyStore::PropertyStore(const std::string& file_path) : file_path_(file_path) {
  boost::system::error_code ec;
  if (!boost::filesystem::exists(file_path_, ec)) {
    return;
  }
  std::string text;
  if (!util::ReadWholeFile(file_path_, text)) {
    throw pt::xml_parser_error("cannot open file", file_path_, 0);
  }
  // The reader stops at the first NUL and takes a blank file for an empty tree, but
  // the store never writes either (an empty tree still gets its declaration): such a
  // file is what a write cut short by a crash or a power cut leaves.
  if (text.find('\0') != std::string::npos || text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw pt::xml_parser_error("not an XML document", file_path_, 0);
  }
  // The reader descends once per element: a deep enough file would overflow the stack.
  if (!util::NestsWithin(text, util::Notation::kXml)) {
    throw pt::xml_parser_error(util::TooDeeplyNested(), file_path_, 0);
  }
  std::istringstream xml(text);
  try {
    pt::read_xml(xml, data_, 0);
  } catch (const pt::xml_parser_error& e) {
    throw pt::xml_parser_error(e.message(), file_path_, e.line());
  }
  // Text beside the elements at the top (a CDATA section there) becomes the root's own
  // value, which the writer puts before the first element: the next save would write a
  // file that no longer reads, and the stored devices would be lost with it.
  if (data_.data().find_first_not_of(" \t\r\n") != std::string::npos) {
    data_.clear();
    throw pt::xml_parser_error("text outside the elements", file_path_, 0);
  }
}

pt::ptree& PropertyStore::Data() { return data_; }

bool PropertyStore::Write() {
  try {
    std::ostringstream xml;
    pt::write_xml(xml, data_, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    try {
      ReplaceFileAtomically(file_path_, xml.str());
    } catch (const AtomicWriteError& e) {
      // Failing to produce the file's content is reported like the XML writer's own
      // "cannot open file" and "write error"; a failure to put it in place is not.
      if (e.GetStage() != AtomicWriteError::COMMIT) {
        throw pt::xml_parser_error(e.what(), TemporaryPathFor(file_path_), 0);
      }
      throw;
    }
    return true;
  } catch (const pt::xml_parser_error&) {
    std::cerr << "Failed to write persistable object(s) to file!" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Failed to write persistable object(s) to file: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Failed to write persistable object(s) to file due to unknown error!" << std::endl;
  }
  return false;
}

}  // namespace persistency
