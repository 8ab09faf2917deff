// Window titles as X11 clients store them: UTF-8 checked and cut at a whole character, Latin-1,
// and COMPOUND_TEXT with its character-set switches and UTF-8 segments.
#include "platform/linux/x11_text.hpp"

#include <gtest/gtest.h>

namespace tovik::platform::x11 {
namespace {

using namespace std::string_literals;

// Each row gives raw property bytes, their encoding and whether the read was cut short. The cut
// flag decides what happens to an incomplete sequence at the end: with a cut it is dropped, so the
// cut row gives "Show ". Without a cut it turns into the same replacement bytes that stand for the
// invalid byte in the second row.
TEST(DecodeTitle, TurnsEachEncodingIntoUtf8) {
  struct Row {
    const char* name;
    std::string bytes;
    TitleEncoding encoding;
    bool cut;
    std::string expected;
  } rows[] = {
      {"utf8 as it is", "Show Name \xE2\x80\x94 Pilot", TitleEncoding::Utf8, false, "Show Name \xE2\x80\x94 Pilot"},
      {"utf8 invalid byte", "Show \xFF Name", TitleEncoding::Utf8, false, "Show \xEF\xBF\xBD Name"},
      {"utf8 cut inside a character", "Show \xE2\x80", TitleEncoding::Utf8, true, "Show "},
      {"utf8 cut after a whole character", "Show \xE2\x80\x94", TitleEncoding::Utf8, true, "Show \xE2\x80\x94"},
      {"utf8 truncated sequence not at a cut", "Show \xE2\x80", TitleEncoding::Utf8, false, "Show \xEF\xBF\xBD"},
      {"utf8 ends at the first NUL", "First\0Second"s, TitleEncoding::Utf8, false, "First"},
      {"latin1", "Caf\xE9 \xA9", TitleEncoding::Latin1, false, "Caf\xC3\xA9 \xC2\xA9"},
      {"compound ascii and latin1", "Caf\xE9", TitleEncoding::CompoundText, false, "Caf\xC3\xA9"},
      {"compound utf8 segment", "A \x1B%G\xE2\x80\x94\x1B%@ B", TitleEncoding::CompoundText, false,
       "A \xE2\x80\x94 B"},
      {"compound utf8 segment to the end, cut", "A \x1B%G\xE2\x80", TitleEncoding::CompoundText, true, "A "},
      {"compound latin2 right half", "x\x1B-B\xB1y\x1B-A\xE9", TitleEncoding::CompoundText, false,
       "x\xEF\xBF\xBDy\xC3\xA9"},
      {"compound japanese left half", "a\x1B$(B\x30\x21\x1B(Bz", TitleEncoding::CompoundText, false,
       "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"compound escape cut short", "abc\x1B-", TitleEncoding::CompoundText, true, "abc"},
      {"compound direction sequence skipped", "a\x9B" "1]b", TitleEncoding::CompoundText, false, "ab"},
  };
  // In COMPOUND_TEXT, each byte of a set the decoder does not map becomes one replacement, so the
  // Japanese row gives two. After a switch back, Latin-1 decoding resumes for the rest of the
  // title.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_title(row.bytes, row.encoding, row.cut), row.expected);
  }
}

}  // namespace
}  // namespace tovik::platform::x11
