#include "platform/linux/x11_text.hpp"

#include "support/text.hpp"

namespace tovik::platform::x11 {
namespace {

constexpr char kEscape = '\x1B';

// Drops a UTF-8 sequence that the end of the read cut short.
std::string_view without_cut_sequence(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto byte = static_cast<unsigned char>(s[s.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// COMPOUND_TEXT starts with ASCII on the left half and Latin-1 on the right; escape sequences
// designate other character sets, and ESC % G ... ESC % @ carries UTF-8. Text of a character
// set that we do not carry becomes U+FFFD, one per byte.
std::string compound_text_to_utf8(std::string_view s, bool cut) {
  enum class Half { Known, Unknown };
  Half left = Half::Known;
  Half right = Half::Known;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEscape) {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;  // intermediate bytes
      if (j >= s.size()) break;                                   // cut inside the sequence
      const std::string_view inter = s.substr(i + 1, j - i - 1);
      const char final = s[j];
      i = j + 1;
      if (inter == "%" && final == 'G') {
        const std::size_t end = s.find("\x1B%@", i);
        std::string_view utf8 = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (end == std::string_view::npos && cut) utf8 = without_cut_sequence(utf8);
        out += text::to_valid_utf8(utf8);
        i = end == std::string_view::npos ? s.size() : end + 3;
      } else if (inter == "(") {
        left = final == 'B' ? Half::Known : Half::Unknown;
      } else if (inter == "-") {
        right = final == 'A' ? Half::Known : Half::Unknown;
      } else if (!inter.empty() && (inter[0] == '$' || inter[0] == ')')) {
        // Multi-byte or 94-character sets on either half.
        const bool on_left = inter == "$(" || inter == "$";
        (on_left ? left : right) = Half::Unknown;
      }
      continue;
    }
    const auto byte = static_cast<unsigned char>(s[i]);
    ++i;
    if (byte == 0x9B) {  // a direction control sequence: skip it whole
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      if (i < s.size()) ++i;
      continue;
    }
    const bool graphic_left = byte >= 0x21 && byte <= 0x7E;
    const bool graphic_right = byte >= 0xA0;
    if ((graphic_left && left == Half::Unknown) || (graphic_right && right == Half::Unknown)) {
      text::append_utf8(out, text::kReplacementChar);
    } else {
      text::append_utf8(out, byte);
    }
  }
  return out;
}

}  // namespace

std::string decode_title(std::string_view bytes, TitleEncoding encoding, bool cut) {
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    bytes = bytes.substr(0, nul);
    cut = false;
  }
  switch (encoding) {
    case TitleEncoding::Utf8:
      return text::to_valid_utf8(cut ? without_cut_sequence(bytes) : bytes);
    case TitleEncoding::Latin1:
      return latin1_to_utf8(bytes);
    case TitleEncoding::CompoundText:
      return compound_text_to_utf8(bytes, cut);
  }
  return {};
}

}  // namespace tovik::platform::x11
