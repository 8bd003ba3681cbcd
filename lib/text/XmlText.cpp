/*
 * Escapes text for XML in one pass over its bytes; read as unsigned, bytes from 0x80 up pass
 * through unchanged, while control bytes other than tab and newline are replaced.
 */
#include "XmlText.h"

namespace text {

std::string Xml(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    switch (C) {
    case '&': Out += "&amp;"; break;
    case '<': Out += "&lt;"; break;
    case '>': Out += "&gt;"; break;
    case '"': Out += "&quot;"; break;
    case '\'': Out += "&apos;"; break;
    case '\n': Out += "&#10;"; break;
    case '\t': Out += "&#9;"; break;
    default: Out += C < 0x20 ? "\xEF\xBF\xBD" : std::string(1, (char)C);
    }
  }
  return Out;
}

} // namespace text
