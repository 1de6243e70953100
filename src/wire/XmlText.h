// Which texts an XML 1.0 document can carry and read back unchanged (any thread, no state).
#pragma once

#include <string>

namespace orvvpp::wire {

// True when `text` is UTF-8 made only of characters that XML 1.0 allows in a document, so
// that a document with it is well formed, and that a parser reads back as they were: no
// carriage return, which it reads as a line feed, and in an attribute (`attribute`) no tab
// or line feed either, which it reads as spaces.
bool isXmlText(const std::string& text, bool attribute = false);

}  // namespace orvvpp::wire
