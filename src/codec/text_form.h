// How the codec values that have a text form of their own (numbers, identifiers, tag paths)
// print: the text under %v %s %q %x %X, like any text; their raw bytes under other verbs.
#pragma once

#include <span>
#include <string_view>

#include "fmt/fmt.h"

namespace varkoll::codec {

inline void FormatTextForm(fmt::State& st, char verb, std::string_view text, std::span<const uint8_t> raw) {
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      fmt::FormatString(st, verb, text);
      return;
    default:
      fmt::FormatBytes(st, verb, raw);
  }
}

// How records with a multi-line text print: %v %s the text, %q quoted, nothing otherwise.
inline void FormatText(fmt::State& st, char verb, std::string_view text) {
  if (verb == 'v' || verb == 's') st.Write(text);
  if (verb == 'q') st.Write(fmt::Quote(text));
}

}  // namespace varkoll::codec
