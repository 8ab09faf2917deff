// Saves settings records in a loop until killed; the crash-safety test kills it at random
// moments and checks that the file always holds one whole record.
#include <cstdio>
#include <string>

#include "app/settings_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_saver FOLDER\n");
    return 2;
  }
  auto protector = tovik::platform::make_key_file_protector(argv[1]);
  tovik::SettingsStore store(argv[1], *protector);
  tovik::Settings s = tovik::settings_default();
  for (unsigned long i = 0;; ++i) {
    s.plex.user = "user-" + std::to_string(i);
    s.vlc.password = std::string(1 + i % 150, 'p');
    s.paused = i % 2 == 0;
    if (auto r = tovik::persist_settings(store, s); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::puts("saving");
      std::fflush(stdout);
    }
  }
}
