#pragma once
// How deep a stored or uploaded text nests, checked before a recursive parser reads it.
//
// Boost.PropertyTree's JSON reader and rapidxml descend once per level, and so do the
// tree they build, its copies and its destructor: a file nested a few ten thousand
// levels deep overflows the stack and takes the process with it, at every start when it
// is the property store. The formats the box writes nest at most 4 levels (the
// property store: devicemanager, devices, device, its values; an error list 2; the
// configuration file 4: files, config, system, root); 64 leaves room for hand edits
// and later formats and costs the readers a few KiB of stack. The check only counts and reads each byte once: a text that passes
// may still be malformed, and the parser reports that as before.

#include <cstddef>
#include <string>

namespace util {

constexpr std::size_t kMaxNesting = 64;

enum class Notation { kJson, kXml };

// True when text nests at most limit levels, as deep as the tree a reader builds from
// it: JSON arrays and objects (outside strings), or XML elements as rapidxml reads them
// (an empty-element tag is a level holding none; comments, CDATA sections, processing
// instructions, declarations and quoted attribute values are none). The XML count
// follows rapidxml's grammar byte for byte, so that no text gets past it nested deeper
// than the reader would descend; where the reader would stop with an error, so does the
// count, with true.
bool NestsWithin(const std::string& text, Notation notation, std::size_t limit = kMaxNesting);

// What a reader reports for a text beyond limit: "nested more than 64 levels deep".
std::string TooDeeplyNested(std::size_t limit = kMaxNesting);

}  // namespace util
