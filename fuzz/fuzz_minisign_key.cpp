// The minisign public-key readers: the two-line text and its base64 form (how the build
// carries its key). A key that reads has an id written as minisign writes it (hexadecimal,
// at most 16 digits, no leading zeros).
#include <string>

#include "app/minisign.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  if (auto key = tovik::read_minisign_public_key(input)) {
    const std::string id = tovik::minisign_key_id_hex(key->key_id);
    check(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0'),
          "key id is written as minisign writes it", input);
  }
  (void)tovik::read_minisign_public_key_base64(input);
  return 0;
}
