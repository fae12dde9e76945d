# The program compiled by clang with every lock annotation checked: a field read or written
# without the lock that guards it, or locks taken against their declared order, fails the build.
cmake --preset threads >/dev/null
cmake --build --preset threads
