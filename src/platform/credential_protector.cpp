#include "platform/credential_protector.hpp"

namespace tovik::platform {

bool is_protected_form(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

}  // namespace tovik::platform
