// The key that update packages must be signed with: the base64 form of minisign's two-line
// public-key text (comment line naming key id 367B63F9539D9894, then the key line). Only the
// public half lives in the repository; the secret key that signs releases is kept elsewhere.
#pragma once

#include <string_view>

namespace tovik::config {

inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzY3QjYzRjk1MzlEOTg5NApSV1NVbUoxVCtXTjdO"
    "azRLMmN0dWMrZzZjVFpnNklsbW1vTnN1ODRTZWNNKzZ0RUVEMkkrRVlDYQo=";

// How the Windows installer runs: it shows its progress and asks nothing.
inline constexpr std::string_view kUpdateInstallMode = "passive";

}  // namespace tovik::config
