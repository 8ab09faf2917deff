/*
 * Tests the minisign reader and checker. Public keys and signatures are parsed from their text or
 * from one-line base64, then checked against data held in memory or pulled through a reader
 * callback, and the trusted comment can be checked without any data. The fixture makes two key
 * pairs with the installed minisign program, so every signature checked here was produced by the
 * real tool; `keys_` signs and verifies, while `other_` serves as the wrong key. Plain tests that
 * need no tool pin the embedded update key, the way key ids are written, and the exact error text
 * for each malformed key or signature.
 */
#include "app/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/update_key.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_paths.hpp"

namespace tovik {
namespace {

using testing::base64;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Fresh key pairs per run, made by the real program.
class MinisignWithTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP here ends SetUp and marks the test skipped, so no test body runs with empty key
    // files.
    if (testing::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    auto a = testing::minisign_generate(dir_.path(), "a");
    auto b = testing::minisign_generate(dir_.path(), "b");
    // Both pairs must be made; the message shows the error of whichever failed, `a`'s first.
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    keys_ = *a;
    other_ = *b;
  }
  // Parses the base64 public key of a generated pair. A parse failure is recorded without stopping
  // the test, and a default key is returned so the calling expression still has a value.
  MinisignPublicKey key(const testing::MinisignKeyFiles& files) {
    auto k = read_minisign_public_key_base64(files.public_base64);
    EXPECT_TRUE(k.has_value()) << k.error();
    return k.value_or(MinisignPublicKey{});
  }

  testing::TempDir dir_;
  testing::MinisignKeyFiles keys_;
  testing::MinisignKeyFiles other_;
  // 100000 bytes of 'x' plus a 14-byte tail, 100014 in all: enough to arrive in many reader
  // pieces, and the tail's last byte is the one the piece-by-piece test flips.
  const std::vector<std::uint8_t> data_ = bytes_of(std::string(100000, 'x') + "end of package");
};

TEST_F(MinisignWithTool, AcceptsPrehashedAndLegacySignatures) {
  // Each check runs for both signature kinds that minisign can make, prehashed first, then legacy.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto text = testing::minisign_sign(keys_, data_, legacy, "release 9.9.9");
    ASSERT_TRUE(text.has_value()) << text.error();
    auto signature = read_minisign_signature(*text);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->algorithm, legacy ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "release 9.9.9");
    EXPECT_TRUE(verify_minisign(key(keys_), *signature, data_).has_value());
    // The one-line form that manifests carry reads the same.
    auto from_base64 = read_minisign_signature_base64(base64(*text));
    ASSERT_TRUE(from_base64.has_value());
    EXPECT_TRUE(verify_minisign(key(keys_), *from_base64, data_).has_value());
  }
}

// A reader that hands the data on in pieces of at most `piece` bytes.
MinisignReader pieces_of(const std::vector<std::uint8_t>& data, std::size_t piece) {
  // The position sits behind a shared_ptr so every copy of the returned callable advances the same
  // counter. The lambda holds `data` by reference, so the vector must outlive the reader. Each
  // call copies min(buffer size, piece, bytes left) and returns 0 once the data is used up.
  // Example: 100014 bytes in pieces of 999, with a larger buffer, come as 100 calls of 999 bytes,
  // one of 114, then 0.
  auto at = std::make_shared<std::size_t>(0);
  return [&data, piece, at](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min({buffer.size(), piece, data.size() - *at});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*at), n, buffer.begin());
    *at += n;
    return n;
  };
}

TEST_F(MinisignWithTool, ChecksDataReadPieceByPiece) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signature = read_minisign_signature(testing::minisign_sign(keys_, data_, legacy, "release").value());
    ASSERT_TRUE(signature.has_value());
    // Pieces of one byte, an odd 999, 65536, and more than the whole data; whatever buffer size
    // the checker offers, the reader never hands over more than the buffer holds.
    for (std::size_t piece : {1u, 999u, 65536u, 1000000u}) {
      SCOPED_TRACE(piece);
      EXPECT_TRUE(verify_minisign(key(keys_), *signature, pieces_of(data_, piece)).has_value());
    }
    auto changed = data_;
    // Flipping the low bit of the last byte shows that the checker reads the data to its very end
    // across piece boundaries.
    changed.back() ^= 0x01;
    auto bad = verify_minisign(key(keys_), *signature, pieces_of(changed, 999));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "the signature does not match the data");
    // A reader that fails on its first call: its error text must come back from verify_minisign
    // unchanged, not as a signature mismatch.
    auto failing = verify_minisign(key(keys_), *signature, [](std::span<std::uint8_t>) {
      return std::expected<std::size_t, std::string>(std::unexpected(std::string("cannot read the file")));
    });
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error(), "cannot read the file");
  }
}

TEST_F(MinisignWithTool, ChecksTheTrustedCommentWithoutTheData) {
  const std::string text = testing::minisign_sign(keys_, data_, false, "tovik-desktop 1.0.0 linux-x86_64").value();
  auto signature = read_minisign_signature(text);
  ASSERT_TRUE(signature.has_value());
  // verify_minisign_comment takes only the key and the signature, so the trusted comment can be
  // judged before any data is read.
  EXPECT_TRUE(verify_minisign_comment(key(keys_), *signature).has_value());

  std::string altered = text;
  // Replaces the first "1.0.0" with text of the same length; the altered text still parses, so
  // only the signature over the comment can reveal the change.
  altered.replace(altered.find("1.0.0"), 5, "9.0.0");
  auto changed = read_minisign_signature(altered);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(verify_minisign_comment(key(keys_), *changed).error(), "the signature's trusted comment does not match");
  // With the other pair's key the check fails on the key id; starts_with leaves out the ids, whose
  // full wording is pinned by RefusesASignatureByAnotherKey.
  EXPECT_TRUE(verify_minisign_comment(key(other_), *signature).error().starts_with(
      "the signature was made with another key"));
}

TEST_F(MinisignWithTool, KeyIdMatchesTheOneMinisignNames) {
  const auto k = key(keys_);
  // minisign writes the key id into the comment line of its public key file, so the id formatted
  // here must appear there verbatim.
  EXPECT_NE(keys_.public_text.find("minisign public key " + minisign_key_id_hex(k.key_id)),
            std::string::npos)
      << keys_.public_text;
  // The public key file itself, with its comment line, reads too.
  auto direct = read_minisign_public_key(keys_.public_text);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->key, k.key);
}

TEST_F(MinisignWithTool, RefusesAFlippedByte) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signature = read_minisign_signature(testing::minisign_sign(keys_, data_, legacy).value());
    ASSERT_TRUE(signature.has_value());
    auto changed = data_;
    // 100014 / 2 = 50007 lies in the run of 'x', so this change is in the middle of the data
    // rather than at its end.
    changed[changed.size() / 2] ^= 0x01;
    auto result = verify_minisign(key(keys_), *signature, changed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the signature does not match the data");
  }
}

TEST_F(MinisignWithTool, RefusesASignatureByAnotherKey) {
  auto signature = read_minisign_signature(testing::minisign_sign(other_, data_).value());
  ASSERT_TRUE(signature.has_value());
  const auto expected_key = key(keys_);
  auto result = verify_minisign(expected_key, *signature, data_);
  ASSERT_FALSE(result.has_value());
  // The text names the signature's key id first and the expected one second, both in minisign's
  // hex form.
  EXPECT_EQ(result.error(), "the signature was made with another key (key id " +
                                minisign_key_id_hex(key(other_).key_id) + ", expected " +
                                minisign_key_id_hex(expected_key.key_id) + ")");
}

TEST_F(MinisignWithTool, RefusesAnotherKeyThatClaimsTheRightKeyId) {
  // Same key id, other key material: only the signature check itself can tell.
  auto signature = read_minisign_signature(testing::minisign_sign(other_, data_).value());
  ASSERT_TRUE(signature.has_value());
  auto forged_key = key(keys_);
  // Copying the signature's key id into the right key's record gets past the id comparison, so the
  // refusal must come from the signature check itself and carries the same text as changed data.
  forged_key.key_id = signature->key_id;
  auto result = verify_minisign(forged_key, *signature, data_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the signature does not match the data");
}

TEST_F(MinisignWithTool, RefusesAnAlteredTrustedComment) {
  std::string text = testing::minisign_sign(keys_, data_, false, "version 1.0.0").value();
  const auto at = text.find("version 1.0.0");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "version 1.0.0", so the replacement leaves every other byte in place.
  text.replace(at, 13, "version 9.0.0");
  auto signature = read_minisign_signature(text);
  ASSERT_TRUE(signature.has_value());
  auto result = verify_minisign(key(keys_), *signature, data_);
  ASSERT_FALSE(result.has_value());
  // verify_minisign checks the trusted comment as well as the data: with unchanged data it still
  // refuses.
  EXPECT_EQ(result.error(), "the signature's trusted comment does not match");
}

TEST(MinisignPublicKey, ReadsTheProgramsOwnKey) {
  // The embedded update key is pinned by the length of its base64 text and by its key id, so any
  // change to it shows here.
  EXPECT_EQ(config::kUpdatePublicKey.size(), 152u);
  auto key = read_minisign_public_key_base64(config::kUpdatePublicKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(minisign_key_id_hex(key->key_id), "367B63F9539D9894");
}

TEST(MinisignPublicKey, KeyIdsAreWrittenAsMinisignWritesThem) {
  // minisign writes the id as a hexadecimal number: no leading zeros.
  EXPECT_EQ(minisign_key_id_hex({0x94, 0x98, 0x9D, 0x53, 0xF9, 0x63, 0x7B, 0x06}), "67B63F9539D9894");
  EXPECT_EQ(minisign_key_id_hex({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(minisign_key_id_hex({}), "0");
}

TEST(MinisignPublicKey, RefusesMalformedKeys) {
  // A valid bare key line; it must be accepted alone and refused when it appears twice.
  const std::string good_line = "RWSUmJ1T+WN7Nk4K2ctuc+g6cTZg6IlmmoNsu84SecM+6tEED2I+EYCa";
  // "Xd" plus 40 bytes has a full key's 42 bytes but another tag; "Ed" plus 39 bytes has the right
  // tag and is one byte short. The first is refused as not Ed25519, the second as not a minisign
  // key at all.
  const std::string wrong_algorithm = base64("Xd" + std::string(40, 'k'));
  const std::string short_key = base64("Ed" + std::string(39, 'k'));
  struct Row {
    const char* name;
    std::string base64_text;
    std::string error;
  };
  // Only text that fails to decode gives the base64 error; empty text decodes to nothing and is
  // refused as not a minisign key.
  const std::vector<Row> rows = {
      {"not base64", "%%%%", "the public key is not valid base64"},
      {"empty", "", "the public key is not a minisign public key"},
      {"key line not base64", base64("untrusted comment: x\n!!!\n"), "the public key is not a minisign public key"},
      {"short key", base64("untrusted comment: x\n" + short_key + "\n"), "the public key is not a minisign public key"},
      {"two key lines", base64(good_line + "\n" + good_line + "\n"), "the public key is not a minisign public key"},
      {"other algorithm", base64("untrusted comment: x\n" + wrong_algorithm + "\n"), "the public key is not an Ed25519 key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = read_minisign_public_key_base64(row.base64_text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), row.error);
  }
  EXPECT_TRUE(read_minisign_public_key(good_line).has_value());
  // Both the comment line and the key line may end in CR LF.
  EXPECT_TRUE(read_minisign_public_key("untrusted comment: x\r\n" + good_line + "\r\n").has_value());
}

TEST(MinisignSignature, RefusesMalformedSignatures) {
  // A signature line is "ED", an 8-byte key id and a 64-byte signature, 74 bytes in all; the
  // global signature is 64 bytes. "XY" plus 72 bytes has the same 74 bytes with an unknown tag.
  const std::string sig_line = base64("ED" + std::string(8, 'i') + std::string(64, 's'));
  const std::string global_line = base64(std::string(64, 'g'));
  const std::string other_algorithm = base64("XY" + std::string(72, 's'));
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Each row breaks one rule: only three lines, a first line without "untrusted comment:", a
  // 6-byte signature line, an unknown tag, a third line without "trusted comment:", and a 1-byte
  // global signature.
  const std::vector<Row> rows = {
      {"three lines", "untrusted comment: a\n" + sig_line + "\ntrusted comment: b\n",
       "the signature is not a minisign signature"},
      {"no untrusted comment", "comment: a\n" + sig_line + "\ntrusted comment: b\n" + global_line,
       "the signature is not a minisign signature"},
      {"short signature", "untrusted comment: a\n" + base64("ED1234") + "\ntrusted comment: b\n" + global_line,
       "the signature is not a minisign signature"},
      {"other algorithm", "untrusted comment: a\n" + other_algorithm + "\ntrusted comment: b\n" + global_line,
       "the signature's algorithm is not supported"},
      {"no trusted comment", "untrusted comment: a\n" + sig_line + "\nb\n" + global_line,
       "the signature has no trusted comment"},
      {"short global signature", "untrusted comment: a\n" + sig_line + "\ntrusted comment: b\n" + base64("g"),
       "the signature is not a minisign signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto signature = read_minisign_signature(row.text);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error(), row.error);
  }
  // A space and '!' lie outside base64, so reading fails before any line is parsed.
  auto not_base64 = read_minisign_signature_base64("not base64!");
  ASSERT_FALSE(not_base64.has_value());
  EXPECT_EQ(not_base64.error(), "the signature is not valid base64");
  // The four lines followed by a final newline are accepted, unlike the three-line row above.
  EXPECT_TRUE(read_minisign_signature("untrusted comment: a\n" + sig_line + "\ntrusted comment: b\n" +
                                      global_line + "\n")
                  .has_value());
}

}  // namespace
}  // namespace tovik
