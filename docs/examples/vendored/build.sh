cmake -S . -B build -DTICKMINT_SOURCE_DIR="$TICKMINT_SOURCE_DIR"
cmake --build build
build/ids
