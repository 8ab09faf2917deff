// The program's entry point: the shell with the compiled-in pages and the application's hooks.
#include "app/hooks.hpp"
#include "shell/page_table.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  return tovik::shell::run_application(
      argc, argv, tovik::shell::app_page_table(),
      [](tovik::Shell& shell, const tovik::shell::StartFolders& folders) -> std::unique_ptr<tovik::ShellHooks> {
        return tovik::make_application(shell, folders.data);
      });
}
