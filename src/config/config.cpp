#include "config/config.hpp"

namespace tovik::config {

// The pages' IPC travels through the web channel's transport, which is no network request,
// so "connect-src" needs no IPC entry: only the pages' own origin and the service's three.
std::string local_pages_policy(std::span<const std::string_view> script_hashes) {
  std::string scripts = "script-src 'self'";
  for (std::string_view hash : script_hashes) scripts += " " + std::string(hash);
  return "default-src 'self'; " + scripts + "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " +
         std::string(kProductionOrigin) + " " + std::string(kBareOrigin) + " " + std::string(kDevelopmentOrigin);
}

}  // namespace tovik::config
