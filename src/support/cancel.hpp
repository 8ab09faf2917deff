// Where long blocking work learns that the program is ending: the stop token of the runtime
// whose thread runs it, kept per thread while the work runs, so that the HTTP client and other
// slow waits can end at once instead of holding up exit. Depends on the standard library only.
#pragma once

#include <stop_token>

namespace tovik {

// The stop token of the work that runs on this thread; one that is never requested outside
// such work.
std::stop_token current_stop_token();

// Makes `token` the current one of this thread for the life of the object (nestable).
class StopTokenScope {
 public:
  explicit StopTokenScope(std::stop_token token);
  ~StopTokenScope();
  StopTokenScope(const StopTokenScope&) = delete;
  StopTokenScope& operator=(const StopTokenScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace tovik
