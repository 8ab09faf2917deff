// The result of a platform call that can fail: its value, or the user-readable error text.
#pragma once

#include <expected>
#include <string>

namespace tovik::platform {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace tovik::platform
