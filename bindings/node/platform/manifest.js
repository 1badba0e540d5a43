'use strict';
// The package.json of the package that carries libtickmint.so.1 for one
// platform. The tickmint package lists each such package as an optional
// dependency; npm installs the one whose os, cpu and libc fit the machine.
//
//   node manifest.js platform ARCH VERSION   prints it (ARCH: amd64 or arm64)
//   node manifest.js tickmint                prints tickmint's, as packed

// Debian architecture names, and Node's (process.arch) for each.
const CPUS = { amd64: 'x64', arm64: 'arm64' };

function platformManifest(arch, version) {
  const cpu = CPUS[arch];
  if (!cpu) throw new RangeError(`no such architecture: ${arch} (${Object.keys(CPUS).join(' or ')})`);
  return {
    name: `@tickmint/linux-${cpu}`,
    version,
    description: `libtickmint.so.1 for Linux on ${cpu} (glibc), loaded by the tickmint package`,
    license: 'MIT',
    main: 'index.js',
    files: ['index.js', 'libtickmint.so.1', 'README.md'],
    os: ['linux'],
    cpu: [cpu],
    libc: ['glibc'],
  };
}

// The tickmint package's package.json as it is packed: the tree's, with
// every platform's package as an optional dependency of the same version.
// (The tree's own has none, so that `npm ci` there needs only koffi.)
function packedManifest(tree) {
  const optionalDependencies = {};
  for (const arch of Object.keys(CPUS)) {
    optionalDependencies[platformManifest(arch, tree.version).name] = tree.version;
  }
  return { ...tree, optionalDependencies };
}

if (require.main === module) {
  const [what, arch, version] = process.argv.slice(2);
  const manifest =
    what === 'platform' ? platformManifest(arch, version) : packedManifest(require('../package.json'));
  process.stdout.write(JSON.stringify(manifest, null, 2) + '\n');
}

module.exports = { platformManifest, packedManifest, CPUS };
