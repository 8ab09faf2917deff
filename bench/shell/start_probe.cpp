// The program as it ships (the same shell, pages and core), with its hooks wrapped so that the
// end of setup is visible from outside: setup has then built the main window and the tray and
// started both loops. Writes "setup-done <ns>" (CLOCK_MONOTONIC) to standard output, after which
// it runs on unchanged. Used by the start-up benchmark only.
#include <chrono>
#include <cstdio>

#include "app/hooks.hpp"
#include "shell/page_table.hpp"
#include "shell/run.hpp"

namespace {

// steady_clock is CLOCK_MONOTONIC here, the clock the benchmark script reads.
long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class ProbeHooks final : public tovik::ShellHooks {
 public:
  explicit ProbeHooks(std::unique_ptr<tovik::ShellHooks> inner) : inner_(std::move(inner)) {}

  std::expected<void, std::string> on_setup(const std::vector<std::string>& args) override {
    auto result = inner_->on_setup(args);
    std::printf("setup-done %lld\n", monotonic_ns());
    std::fflush(stdout);
    return result;
  }
  bool on_close_requested(std::string_view label) override { return inner_->on_close_requested(label); }
  bool on_navigation(std::string_view label, std::string_view url, bool user_gesture) override {
    return inner_->on_navigation(label, url, user_gesture);
  }
  bool on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) override {
    return inner_->on_new_window_request(label, url, user_gesture);
  }
  void on_page_load(std::string_view label, std::string_view url) override { inner_->on_page_load(label, url); }
  void on_tray_menu(std::string_view id) override { inner_->on_tray_menu(id); }
  void on_tray_icon(const tovik::TrayIconEvent& event) override { inner_->on_tray_icon(event); }
  void on_command(std::string_view label, std::string_view command, const tovik::json::Json& args,
                  tovik::ReplyCallback reply) override {
    inner_->on_command(label, command, args, std::move(reply));
  }
  void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) override {
    inner_->on_second_instance(args, cwd);
  }

 private:
  std::unique_ptr<tovik::ShellHooks> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  return tovik::shell::run_application(
      argc, argv, tovik::shell::app_page_table(),
      [](tovik::Shell& shell, const tovik::shell::StartFolders& folders) -> std::unique_ptr<tovik::ShellHooks> {
        auto hooks = tovik::make_application(shell, folders.data);
        if (!hooks) return nullptr;
        return std::make_unique<ProbeHooks>(std::move(hooks));
      });
}
