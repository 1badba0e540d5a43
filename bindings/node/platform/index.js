'use strict';
// The libtickmint.so.1 of one platform, beside this file, for the tickmint
// package to load.
module.exports = { libraryPath: require('node:path').join(__dirname, 'libtickmint.so.1') };
