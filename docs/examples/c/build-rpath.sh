export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
cc hello.c $(pkg-config --cflags --libs tickmint-rpath) -o hello
env -u LD_LIBRARY_PATH ./hello
