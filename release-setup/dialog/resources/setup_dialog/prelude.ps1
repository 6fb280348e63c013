# The setup dialog: checks the program's publisher, shows the window, asks for consent, reports
# the signals on standard output, shows progress from the setup log and then the result.
# Runs under Windows PowerShell 5.1; the program hands it over as one line of standard input.
# The build joins it from the files of release-setup/dialog/resources/setup_dialog, each of one
# concern, in the order that release-setup/CMakeLists.txt gives.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# The bytes this dialog writes to the program, and the exit codes that are not setup codes.
$DialogSignal = @{ Go = 1; Korean = 2; Other = 3 }
$DialogExit = @{ Cancelled = 3; NoResult = 1 }

$publisher = 'Varnu Inc.'

# The display configuration: the product profile, the offered version and the documents, of
# which only the consent texts are known before the offer. The build writes it in here.
$configBase64 = '__KIV_DIALOG_CONFIG__'
