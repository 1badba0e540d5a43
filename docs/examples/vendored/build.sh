cmake -S . -B build -DTICKMINT_SOURCE_DIR="$TICKMINT_SOURCE_DIR"
cmake --build build
build/ids
cmake --install build --prefix "$PWD/installed"
env -u LD_LIBRARY_PATH installed/bin/ids
