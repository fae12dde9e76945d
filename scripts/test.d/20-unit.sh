# The program, the dev service, and every unit and integration test.
cmake --preset default
cmake --build --preset default
ctest --preset default
