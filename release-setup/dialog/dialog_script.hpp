#pragma once
// The dialog's command line and its script, compiled into the program.

#include <string_view>

namespace release_setup::dialog {

// Reads one input line, decodes it as base64 UTF-16LE and runs it as a script block.
extern const std::string_view DIALOG_COMMAND;

// The dialog script as one line of standard base64 over its UTF-16LE text, without the LF.
extern const std::string_view DIALOG_SCRIPT;

}  // namespace release_setup::dialog
