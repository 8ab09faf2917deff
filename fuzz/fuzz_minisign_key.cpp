// The minisign public-key readers: the two-line text and its base64 form (how the build
// carries its key). A key that reads has a 16-digit id.
#include "app/minisign.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  if (auto key = tovik::read_minisign_public_key(input)) {
    check(tovik::minisign_key_id_hex(key->key_id).size() == 16, "key id has 16 digits", input);
  }
  (void)tovik::read_minisign_public_key_base64(input);
  return 0;
}
