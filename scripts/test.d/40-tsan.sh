# The tests again under ThreadSanitizer. setarch -R: this TSan cannot map its shadow memory
# with the kernel's full address-space randomisation.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
cmake --preset tsan
cmake --build --preset tsan
setarch "$(uname -m)" -R ctest --preset tsan
