# In the tickmint tree: build the library and the tickmint command (optimised,
# since no build type is given) and install them into PREFIX.
cmake -S . -B build/user -DTICKMINT_BUILD_TESTS=OFF -DTICKMINT_BUILD_BENCHMARKS=OFF
cmake --build build/user -j 4
cmake --install build/user --prefix "$PREFIX"
