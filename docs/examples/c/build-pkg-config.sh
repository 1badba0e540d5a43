export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
cc hello.c $(pkg-config --cflags --libs tickmint) -o hello
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tickmint)" ./hello
