#include "release-setup/dialog/dialog_script.hpp"

namespace release_setup::dialog {

const std::string_view DIALOG_COMMAND =
    "& ([ScriptBlock]::Create([Text.Encoding]::Unicode.GetString([Convert]::FromBase64String("
    "[Console]::ReadLine())))) | Out-Null";

}  // namespace release_setup::dialog
