# Read by ctest after the discovered tests: tests that start large real programs (node tools of
# tens of megabytes) run alone, so that a machine busy with every other test does not stretch
# their start-ups past the time-out. Each takes well under a minute on its own.
set_tests_properties("CliRealTools.BothToolsAcceptWhatTheTurnGivesThemOffline" PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
