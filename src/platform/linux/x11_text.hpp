// Window titles as X11 clients store them, turned into UTF-8: _NET_WM_NAME (UTF-8 by
// definition, but written by the client, so checked), and WM_NAME in its three encodings
// (Latin-1 STRING, UTF8_STRING, and the ISO 2022 based COMPOUND_TEXT of older Xlib programs).
// Written here because no library on the system decodes COMPOUND_TEXT without an X display
// (Xlib's converter needs one and a matching locale). Depends on support/text only.
#pragma once

#include <string>
#include <string_view>

namespace tovik::platform::x11 {

enum class TitleEncoding { Utf8, Latin1, CompoundText };

// The text of a title property's bytes. `cut` says that the property was read only in part, so
// that a character split at the end is dropped rather than shown as U+FFFD. The text ends at
// the first NUL (a list of strings gives its first one); invalid bytes become U+FFFD.
std::string decode_title(std::string_view bytes, TitleEncoding encoding, bool cut);

}  // namespace tovik::platform::x11
