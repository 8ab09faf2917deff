// The rules of the credential key over scripted key stores: which key reads the stored values,
// when a key is made, moved or left alone, and what a failure of either place does.
#include "platform/credential_protector.hpp"

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

using State = KeyRead::State;

// A place for the key whose answers the test sets; counts what was asked of it.
struct Place {
  // What read() reports; the key below is handed out only when this is Found.
  State state = State::NotFound;
  // Left in place when the state is changed by hand, so a test can hide a key by switching the
  // state and show it again by switching back.
  std::optional<SecretKey> key;
  // Passed back with every read whatever the state, so it doubles as the reason the protector
  // quotes.
  std::string text;
  // Lets the protector's read-back after a write find no key although the write answered success.
  bool loses_writes = false;  // a write reports success but keeps nothing
  // When not empty, every write fails with this text and changes nothing.
  std::string write_error;
  int reads = 0, writes = 0, removes = 0;
};

// Holds the Place by reference, so assigning a new Place to ring or file between calls changes
// what the same protector sees next, and the counters stay readable after each call.
class ScriptedStore final : public KeyStore {
 public:
  explicit ScriptedStore(Place& place) : place_(place) {}
  KeyRead read() override {
    ++place_.reads;
    // A key is returned only with Found, so a Place whose state says otherwise never leaks its
    // key.
    return {place_.state, place_.state == State::Found ? place_.key : std::nullopt, place_.text};
  }
  std::expected<void, std::string> write(const SecretKey& key) override {
    ++place_.writes;
    // The error is checked first, so a failing write neither stores the key nor honours
    // loses_writes.
    if (!place_.write_error.empty()) return std::unexpected(place_.write_error);
    if (!place_.loses_writes) {
      place_.state = State::Found;
      place_.key = key;
    }
    return {};
  }
  std::expected<void, std::string> remove() override {
    ++place_.removes;
    // Removal always succeeds and leaves the place as a fresh NotFound.
    place_.state = State::NotFound;
    place_.key.reset();
    return {};
  }

 private:
  Place& place_;
};

// A Place with a given answer and no key; the default text is empty.
Place answer(State state, std::string text = {}) {
  Place place;
  place.state = state;
  place.text = std::move(text);
  return place;
}
Place found(const SecretKey& key) {
  Place place = answer(State::Found);
  place.key = key;
  return place;
}

class ProtectorTest : public ::testing::Test {
 protected:
  // A default Place answers NotFound with no key, so each test starts with neither place holding a
  // key; these members are declared before protector so they exist when its stores bind to them.
  Place ring, file;
  CredentialProtector protector{std::make_unique<ScriptedStore>(ring), std::make_unique<ScriptedStore>(file)};
  // Renders the protector's status as the text the assertions compare.
  std::string status() const { return credential_key_status_text(protector.status()); }
};

// One protector serves every row; each row swaps both places by assignment, and the value sealed
// with a key neither place holds can never be opened.
TEST_F(ProtectorTest, UnreadValuesAreLostOrHeldAccordingToWhatThePlacesAnswered) {
  const SecretKey key = SecretKey::random();
  const std::string sealed = seal_credential(key, "secret");
  struct Row {
    const char* name;
    Place ring, file;
    UnprotectResult::Problem problem;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a locked keyring may hold the key", answer(State::Failed, "the keyring is locked"), {},
       UnprotectResult::Problem::Unavailable, "the keyring is locked"},
      {"an unreadable key file may hold it", answer(State::NoService), answer(State::Failed, "cannot read: denied"),
       UnprotectResult::Problem::Unavailable, "cannot read: denied"},
      {"no keyring and no file", answer(State::NoService, "no keyring answers"), {},
       UnprotectResult::Problem::Lost, "no keyring answers and there is no credential key file"},
      {"neither place holds a key", {}, {}, UnprotectResult::Problem::Lost, "the credential key is missing"},
      {"a damaged key file", answer(State::NoService), answer(State::Damaged, "the credential key file is damaged"),
       UnprotectResult::Problem::Lost, "the credential key file is damaged"},
      {"a damaged keyring item", answer(State::Damaged, "the keyring holds a damaged credential key"), {},
       UnprotectResult::Problem::Lost, "the keyring holds a damaged credential key"},
      {"another key", found(SecretKey::random()), found(SecretKey::random()), UnprotectResult::Problem::Lost,
       "they were protected with another key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ring = row.ring;
    file = row.file;
    // One sealed value in, so exactly one result slot is expected back.
    const UnprotectResult r = protector.unprotect({sealed});
    ASSERT_EQ(r.plain.size(), 1u);
    // An unopened value is an empty optional, not an empty string.
    EXPECT_FALSE(r.plain[0]);
    EXPECT_EQ(r.problem, row.problem);
    EXPECT_EQ(r.reason, row.reason);
    // Holds for every row, including the ones where no key was found at all.
    EXPECT_EQ(ring.writes + file.writes, 0) << "reading never writes a key";
  }
}

// Each stored value opens with whichever of the two keys sealed it, and status() still names the
// keyring.
TEST_F(ProtectorTest, EitherKeyReadsTheValuesItProtected) {
  const SecretKey ring_key = SecretKey::random(), file_key = SecretKey::random();
  ring = found(ring_key);
  file = found(file_key);
  const UnprotectResult r =
      protector.unprotect({seal_credential(file_key, "from the file"), seal_credential(ring_key, "from the keyring")});
  EXPECT_EQ(r.problem, UnprotectResult::Problem::None);
  EXPECT_EQ(r.plain[0], "from the file");
  EXPECT_EQ(r.plain[1], "from the keyring");
  EXPECT_EQ(status(), "keyring");
}

// A keyring answering Failed makes protect fail with the keyring's own text rather than writing a
// key anywhere.
TEST_F(ProtectorTest, AFailingKeyringIsNeverPassedOverNorGivenANewKey) {
  ring = answer(State::Failed, "the keyring is locked");
  const auto r = protector.protect({"secret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the keyring is locked");
  EXPECT_EQ(ring.writes, 0);
  EXPECT_EQ(file.writes, 0) << "no fall-back to the file";
  EXPECT_EQ(status(), "keyring: the keyring is locked");
}

// With both places at the default NotFound, protect makes a key and writes it once, to the keyring
// only.
TEST_F(ProtectorTest, OnlyNotFoundMakesANewKeyAndItGoesIntoTheKeyring) {
  const auto r = protector.protect({"secret"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->new_key);
  EXPECT_EQ(ring.writes, 1);
  EXPECT_EQ(file.writes, 0);
  // Opening the stored value with the key the keyring now holds proves that key sealed it.
  EXPECT_EQ(open_credential(*ring.key, r->stored[0]).value(), "secret");
  EXPECT_EQ(status(), "keyring");

  // The second call reads the keyring's key back instead of making another; the write count stays
  // at one.
  const auto again = protector.protect({"other"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_key) << "the keyring's key is used again";
  EXPECT_EQ(ring.writes, 1);
}

// A key found only in the file is written into the keyring unchanged; the file is removed by the
// first written() call and never again.
TEST_F(ProtectorTest, TheKeyFilesKeyMovesIntoTheKeyringAndTheFileGoesOnlyOnceWritten) {
  const SecretKey key = SecretKey::random();
  file = found(key);
  const auto r = protector.protect({"secret"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->new_key);
  ASSERT_TRUE(ring.key);
  EXPECT_TRUE(*ring.key == key) << "the same key, so every stored value still reads";
  EXPECT_EQ(file.removes, 0) << "not before the settings are written";
  protector.written();
  EXPECT_EQ(file.removes, 1);
  protector.written();
  EXPECT_EQ(file.removes, 1);
}

TEST_F(ProtectorTest, AKeyringThatDoesNotKeepTheKeyFailsTheSave) {
  ring.loses_writes = true;
  const auto r = protector.protect({"secret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the keyring did not keep the credential key: unlock the keyring and save again");
  // Assigning a fresh Place resets the state to NotFound and clears loses_writes, so only the
  // write error is in play.
  ring = {};
  ring.write_error = "the keyring did not store the key: denied";
  EXPECT_EQ(protector.protect({"secret"}).error(), "the keyring did not store the key: denied");
}

// With no keyring service, a damaged key file is overwritten with a new key, and written() leaves
// the file because it is the key's only home.
TEST_F(ProtectorTest, WithoutAKeyringTheFileIsMadeOrReplacedAndReadBack) {
  ring = answer(State::NoService, "no keyring answers");
  file = answer(State::Damaged, "the credential key file is damaged");
  auto r = protector.protect({"secret"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->new_key);
  EXPECT_EQ(file.state, State::Found);
  EXPECT_EQ(status(), "key file");
  protector.written();
  EXPECT_EQ(file.removes, 0) << "the file is where the key lives";

  // A fresh Place whose writes vanish: the new key cannot be read back, so protect fails.
  file = {};
  file.loses_writes = true;
  r = protector.protect({"secret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the credential key file cannot be read back");
}

// NoRoom sends a new key to the file without asking the keyring; the file is kept until a later
// protect finds the keyring answering NotFound.
TEST_F(ProtectorTest, AKeyringWithoutRoomLeavesTheKeyInTheFileUntilItHasRoom) {
  ring = answer(State::NoRoom, "the keyring has no default collection");
  auto r = protector.protect({"secret"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->new_key);
  EXPECT_EQ(ring.writes, 0) << "nothing is asked of a keyring that has nowhere to keep it";
  ASSERT_EQ(file.state, State::Found);
  const SecretKey key = *file.key;
  EXPECT_EQ(status(), "key file: the keyring has no default collection");
  protector.written();
  EXPECT_EQ(file.removes, 0);

  // A fresh start reads with the file's key and says why it is there.
  EXPECT_EQ(protector.unprotect(r->stored).plain[0], "secret");
  EXPECT_EQ(status(), "key file: the keyring has no default collection");
  // Saving again keeps the same key.
  ASSERT_TRUE(protector.protect({"secret"}));
  // Still one write: the file's key is reused, not replaced.
  EXPECT_EQ(file.writes, 1);

  // A key file that cannot be read is not replaced meanwhile.
  file.state = State::Failed;
  file.text = "cannot read the credential key file: denied";
  // A Failed read of the file ends protect with the file's text rather than making a new key.
  EXPECT_EQ(protector.protect({"secret"}).error(), "cannot read the credential key file: denied");
  file.state = State::Found;

  // The keyring has a default collection now: the same key moves there, the file goes.
  ring = answer(State::NotFound);
  // The keyring now answers NotFound, so the file's key is written there and the file is due for
  // removal.
  r = protector.protect({"secret"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->new_key);
  ASSERT_TRUE(ring.key);
  EXPECT_TRUE(*ring.key == key);
  EXPECT_EQ(status(), "keyring");
  protector.written();
  EXPECT_EQ(file.removes, 1);
}

// An empty list reads only the key file and never the keyring; a file key that cannot move to a
// Failed keyring is left alone without failing protect.
TEST_F(ProtectorTest, NothingToProtectAndNoKeyFileAsksNoPlace) {
  const auto r = protector.protect({});
  ASSERT_TRUE(r);
  EXPECT_EQ(ring.reads, 0);
  EXPECT_EQ(file.reads, 1);
  ring = answer(State::Failed, "the keyring is locked");
  file = found(SecretKey::random());
  EXPECT_TRUE(protector.protect({})) << "a move that cannot happen fails nothing";
  protector.written();
  EXPECT_EQ(file.removes, 0);
}

// Empty text gives the place name alone; otherwise the text follows after a colon.
TEST(CredentialKeyStatus, TextNamesThePlaceAndTheProblem) {
  EXPECT_EQ(credential_key_status_text({}), "none");
  EXPECT_EQ(credential_key_status_text({KeyLocation::Keyring, ""}), "keyring");
  EXPECT_EQ(credential_key_status_text({KeyLocation::KeyFile, ""}), "key file");
  EXPECT_EQ(credential_key_status_text({KeyLocation::Keyring, "the keyring is locked"}),
            "keyring: the keyring is locked");
}

// The text form round-trips; texts and byte strings of other lengths, including one byte under and
// one over, give no key.
TEST(SecretKey, TextFormRoundTripsAndRefusesOtherLengths) {
  const SecretKey key = SecretKey::random();
  EXPECT_TRUE(*SecretKey::from_text(key.text()) == key);
  EXPECT_FALSE(SecretKey::from_text("c2hvcnQ="));
  EXPECT_FALSE(SecretKey::from_text("not base64!"));
  EXPECT_FALSE(SecretKey::from_bytes(std::string(31, 'x')));
  EXPECT_FALSE(SecretKey::from_bytes(std::string(33, 'x')));
}

}  // namespace
}  // namespace tovik::platform
