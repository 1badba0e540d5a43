# PREFIX is where tickmint was installed (cmake --install build --prefix PREFIX).
cc hello.c -I"$PREFIX/include" -L"$PREFIX/lib" -ltickmint -o hello
LD_LIBRARY_PATH="$PREFIX/lib" ./hello
