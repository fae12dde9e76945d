# What every Wine process that the scripts start runs with; sourced, not run.
#   . scripts/wine-env.sh
# No debug output; no Mono or Gecko installer prompts while a prefix is made, and no desktop menu
# entries (Wine's menu builder reads every new shortcut's program, which holds it open while a test
# replaces it); and a UTF-8 locale whatever the caller's: Wine maps file names through the locale's
# character set, and under C a name that is not ASCII cannot be made. Debian's C library always
# has C.UTF-8.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8
