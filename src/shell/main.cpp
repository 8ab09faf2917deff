// The program's entry point: the shell with the compiled-in pages and the application's hooks.
#include "shell/page_table.hpp"
#include "shell/placeholder_hooks.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  return tovik::shell::run_application(
      argc, argv, tovik::shell::app_page_table(),
      [](tovik::Shell& shell, const tovik::shell::StartFolders&) -> std::unique_ptr<tovik::ShellHooks> {
        return std::make_unique<tovik::shell::PlaceholderHooks>(shell);
      });
}
