// The Linux desktop: media sessions from MPRIS, accessibility trees from AT-SPI2; window
// queries are not available here, and every one of them says so, so that the scan reports it
// instead of listing nothing.
#include "platform/desktop.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/mpris_media_sessions.hpp"

namespace tovik::platform {
namespace {

const std::string kNotAvailable(kNotAvailableText);

class UnavailableWindowSource final : public WindowSource {
 public:
  Result<std::vector<WindowHandle>> top_level_windows() override { return std::unexpected(kNotAvailable); }
  Result<std::vector<WindowHandle>> child_windows(WindowHandle) override {
    return std::unexpected(kNotAvailable);
  }
  std::optional<WindowHandle> foreground_window() override { return std::nullopt; }
  bool is_visible(WindowHandle) override { return false; }
  Result<std::string> window_title(WindowHandle) override { return std::unexpected(kNotAvailable); }
  std::uint32_t process_id(WindowHandle) override { return 0; }
  Result<std::string> process_image_path(std::uint32_t) override { return std::unexpected(kNotAvailable); }
};

}  // namespace

Desktop make_desktop() {
  Desktop desktop{.media_sessions = make_mpris_media_session_source(),
                  .windows = std::make_unique<UnavailableWindowSource>(),
                  .accessibility = nullptr};
  // The trees are found through the windows' process ids and titles.
  desktop.accessibility = make_atspi_accessibility_source(*desktop.windows);
  return desktop;
}

}  // namespace tovik::platform
