// Which documents of a page may use the IPC bridge: attaching with a well-formed key from one of
// the program's own origins that the page shows, nothing while a load is under way, every
// document let go when a navigation starts, and keys found only whole.
#include "app/ipc_documents.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

// A key of 32 lower-case letters that attach accepts. kOtherKey differs only in its last
// character, so looking up one must never find the other.
const std::string kKey(32, 'a');
const std::string kOtherKey = std::string(31, 'a') + "b";
// These two are the addresses own_origin_address returns for the local origin and the site origin,
// as the last test checks.
const PageAddress kLocal{"tovik", "localhost", std::nullopt, false};
const PageAddress kSite{"https", "www.tovik.example", std::nullopt, false};

TEST(IpcDocuments, AttachesOnlyWhatThePageShowsFromTheProgramsOwnOrigins) {
  struct Row {
    const char* name;
    std::string key;
    std::string tag;
    std::string origin;
    PageAddress current;
    bool attached;
  };
  // Each row breaks one rule. The origin must match the page's current address exactly, with no
  // other port and no trailing slash. The key must be 32 characters, and 'A' and 'g' are refused.
  // The tag must be non-empty; 33 characters and "x:1" are refused.
  const std::vector<Row> rows = {
      {"local page", kKey, "0f", "tovik://localhost", kLocal, true},
      {"service page", kKey, "0f", "https://www.tovik.example", kSite, true},
      {"development site", kKey, "0f", "https://dev.tovik.example", {"https", "dev.tovik.example", std::nullopt, false}, true},
      {"bare domain", kKey, "0f", "https://tovik.example", {"https", "tovik.example", std::nullopt, false}, true},
      {"claims the local origin on a site", kKey, "0f", "tovik://localhost", kSite, false},
      {"claims the site on a local page", kKey, "0f", "https://www.tovik.example", kLocal, false},
      {"outside origin", kKey, "0f", "https://app.vercel.app", {"https", "app.vercel.app", std::nullopt, false}, false},
      {"other port", kKey, "0f", "https://www.tovik.example", {"https", "www.tovik.example", 8443, false}, false},
      {"origin with a slash", kKey, "0f", "https://www.tovik.example/", kSite, false},
      {"short key", std::string(31, 'a'), "0f", "tovik://localhost", kLocal, false},
      {"upper-case key", std::string(32, 'A'), "0f", "tovik://localhost", kLocal, false},
      {"key of other letters", std::string(32, 'g'), "0f", "tovik://localhost", kLocal, false},
      {"empty tag", kKey, "", "tovik://localhost", kLocal, false},
      {"long tag", kKey, std::string(33, 'a'), "tovik://localhost", kLocal, false},
      {"tag of other letters", kKey, "x:1", "tovik://localhost", kLocal, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh table for each row keeps an earlier attach from affecting later rows.
    IpcDocuments documents;
    auto document = documents.attach(row.key, row.tag, row.origin, row.current);
    EXPECT_EQ(document.has_value(), row.attached);
    EXPECT_EQ(documents.find(row.key).has_value(), row.attached);
    if (document) {
      EXPECT_EQ(document->address, row.current);
      EXPECT_EQ(document->tag, row.tag);
    }
  }
}

TEST(IpcDocuments, ANavigationLetsEveryDocumentGoUntilItsLoadEnds) {
  IpcDocuments documents;
  auto first = documents.attach(kKey, "01", "tovik://localhost", kLocal);
  ASSERT_TRUE(first);
  EXPECT_FALSE(documents.load_finished()) << "a document is attached: no need to ask again";

  documents.navigation_started();
  EXPECT_FALSE(documents.find(kKey));
  EXPECT_FALSE(documents.is_attached(first->serial));
  // While the load is under way the old document may still send, and the page's address
  // already names the new one: nothing attaches.
  EXPECT_FALSE(documents.attach(kOtherKey, "02", "tovik://localhost", kLocal));
  // Even the very key and tag attached before the navigation are refused while the load is under
  // way.
  EXPECT_FALSE(documents.attach(kKey, "01", "tovik://localhost", kLocal));
  EXPECT_TRUE(documents.waiting_for_load());

  // load_finished ends the wait and returns true because nothing is attached.
  EXPECT_TRUE(documents.load_finished()) << "nothing attached: the page is asked to attach";
  auto second = documents.attach(kOtherKey, "02", "tovik://localhost", kLocal);
  ASSERT_TRUE(second);
  // Each attach gets a new serial, so a serial held from before the navigation never matches the
  // new document.
  EXPECT_NE(second->serial, first->serial);
  EXPECT_FALSE(documents.find(kKey)) << "the first document's key stays void";
  EXPECT_EQ(documents.find(kOtherKey)->serial, second->serial);
}

TEST(IpcDocuments, AttachingAgainKeepsTheDocumentAndTheOldestGoesBeyondTheLimit) {
  IpcDocuments documents;
  auto first = documents.attach(kKey, "01", "tovik://localhost", kLocal);
  ASSERT_TRUE(first);
  // Attaching the same key again returns the existing document's serial instead of adding a second
  // entry.
  EXPECT_EQ(documents.attach(kKey, "01", "tovik://localhost", kLocal)->serial, first->serial);
  std::vector<std::string> keys;
  // Adding kMaxDocuments new keys on top of the first one makes kMaxDocuments + 1, so the oldest,
  // the first, is dropped and all the new ones remain.
  for (std::size_t i = 0; i < IpcDocuments::kMaxDocuments; ++i) {
    // Only the last character changes, so every key is distinct and still 32 characters long.
    keys.push_back(std::string(31, 'c') + static_cast<char>('0' + i));
    ASSERT_TRUE(documents.attach(keys.back(), "0" + std::to_string(i), "tovik://localhost", kLocal));
  }
  EXPECT_EQ(documents.attached().size(), IpcDocuments::kMaxDocuments);
  EXPECT_FALSE(documents.is_attached(first->serial));
  for (const std::string& key : keys) EXPECT_TRUE(documents.find(key)) << key;
}

TEST(IpcDocuments, KeysAreFoundOnlyWhole) {
  IpcDocuments documents;
  ASSERT_TRUE(documents.attach(kKey, "01", "tovik://localhost", kLocal));
  // An empty key, a prefix, an extension, a neighbouring key and the upper-case form all miss.
  for (const std::string& key : {std::string(), kKey.substr(0, 31), kKey + "a", kOtherKey, std::string(32, 'A')}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(documents.find(key));
  }
}

TEST(OwnOriginAddress, KnowsTheFourOriginsExactly) {
  EXPECT_EQ(own_origin_address("tovik://localhost"), kLocal);
  EXPECT_EQ(own_origin_address("https://www.tovik.example"), kSite);
  // Matching is exact: a written default port, an upper-case host, the http scheme, a trailing
  // slash and the "null" origin are all refused.
  for (const char* other : {"", "null", "https://www.tovik.example:443", "https://WWW.tovik.example",
                            "http://www.tovik.example", "tovik://localhost/", "https://evil.example"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(own_origin_address(other));
  }
}

}  // namespace
}  // namespace tovik
