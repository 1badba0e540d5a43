# The measurements quoted in the guide; each program prints one line.
export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
for program in burst duplicates two_copies; do
  cc -O2 "$program.c" $(pkg-config --cflags --libs tickmint) -ldl -o "$program"
done
export LD_LIBRARY_PATH="$PREFIX/lib"
./burst
./duplicates unset 100000
./duplicates options 100000
./duplicates fork 200000
cp "$PREFIX/lib/libtickmint.so.1" copy-of-libtickmint.so.1
./two_copies "$PREFIX/lib/libtickmint.so.1" "$PWD/copy-of-libtickmint.so.1"
