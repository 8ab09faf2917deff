// Environment variables set for the life of an object and put back as they were afterwards, for
// tests of code that finds the desktop through the desktop's standard variables.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tovik::testing {

class ScopedEnv {
 public:
  // A value of none unsets the variable.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      put(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tovik::testing
