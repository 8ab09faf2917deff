// The minisign signature readers: the four-line text and its base64 form (as the update
// manifest carries it). A signature that reads is checked against a fixed key over fixed bytes,
// so that the check itself runs on hostile signatures; it must never pass.
#include <array>
#include <cstdint>

#include "app/minisign.hpp"
#include "input.hpp"

namespace {

// The key that signed the seed signatures (minisign -G; its secret half was not kept). None of
// them is over the bytes checked here.
constexpr std::string_view kKeyText =
    "untrusted comment: minisign public key 1CC952709707539E\n"
    "RWSeUweXcFLJHICSkpmnHNmSDU7zXBw1BFS1n2qT9GrNFOwANKYFLIpA\n";

void check_signature(const tovik::MinisignSignature& signature) {
  static const auto key = tovik::read_minisign_public_key(kKeyText);
  tovik::fuzz::check(key.has_value(), "the fixed key reads");
  static constexpr std::array<std::uint8_t, 4> kData = {'d', 'a', 't', 'a'};
  tovik::fuzz::check(!tovik::verify_minisign(*key, signature, kData).has_value(),
                     "a fuzzed signature never verifies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  if (auto signature = tovik::read_minisign_signature(input)) check_signature(*signature);
  if (auto signature = tovik::read_minisign_signature_base64(input)) check_signature(*signature);
  return 0;
}
