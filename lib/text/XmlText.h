// Text inside XML and SVG documents the tools write (JUnit reports, boot
// charts): one escaping rule for every attribute and element.
#pragma once

#include <string>

namespace text {

// Text for XML attributes and content: the five special characters escaped,
// tab and newline as character references (so that attributes keep them),
// other control characters, which XML 1.0 cannot carry, as U+FFFD.
std::string Xml(const std::string &Text);

} // namespace text
