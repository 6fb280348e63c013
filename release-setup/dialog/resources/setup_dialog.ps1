# The setup dialog: draws the consent window, reports the signals, shows progress and the result.
