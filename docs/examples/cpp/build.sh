cmake -S . -B build -DCMAKE_PREFIX_PATH="$PREFIX"
cmake --build build
LD_LIBRARY_PATH="$PREFIX/lib" build/ids
