// The sixteen IPC commands of the pages: the dispatcher (exact names, argument reading with
// errors that name the key and the command, main thread or task), the handlers with their side
// effects in order, and the reply records. Runs after the shell's capability check; no Qt.
#pragma once

#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/shell_hooks.hpp"

namespace tovik {

// The shell's error text for an argument that cannot be read.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_argument_reason(std::string_view command, std::string_view key);
// The answer to a call that no command handles.
std::string unknown_command_error(std::string_view command);

// Reads a call's arguments from the JSON text that the page sent: an object (empty text and
// null read as no arguments). A text that is no JSON is refused with the reader's reason and,
// when the fault lies inside the value of a key, that key.
json::Result<json::Json> read_call_arguments(std::string_view command, std::string_view text);

// Handles the call and answers it through `reply` (at once for the synchronous commands, from
// a task for check_update, install_update, get_diagnostics and detection_report). False when
// no command has this name: nothing ran and `reply` was not called.
bool dispatch_command(AppContext& app, std::string_view command, const json::Json& args,
                      ReplyCallback reply);

// The reply records, keys in declared order.
json::OrderedJson status_view_json(AppContext& app);
json::OrderedJson app_info_json(AppContext& app);
json::OrderedJson settings_view_json(AppContext& app);

}  // namespace tovik
