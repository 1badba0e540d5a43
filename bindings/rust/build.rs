//! Finds libtickmint and links the crate against it.
//!
//! In this order:
//! 1. `TICKMINT_LIB_DIR`, when set: a folder that holds `libtickmint.so`
//!    (the build folder of the C library, or an install's `lib`). It is the
//!    builder's explicit choice, so a folder without the library is an
//!    error rather than a reason to look elsewhere.
//! 2. The `pkg-config` program, asked for `tickmint` (`tickmint.pc`, which
//!    the Debian package libtickmint-dev and `cmake --install` put in
//!    place; `PKG_CONFIG_PATH` names other folders).
//!
//! The folder found is handed to the crates that depend on this one as
//! `DEP_TICKMINT_LIBDIR`, and the crate's own tests and examples get it as
//! their run path. The dynamic loader finds `libtickmint.so.1` for other
//! programs as it finds any library: the system's folders, an rpath, or
//! `LD_LIBRARY_PATH`.

use std::env;
use std::path::PathBuf;
use std::process::Command;

const LIB_DIR_VARIABLE: &str = "TICKMINT_LIB_DIR";
const LINK_NAME: &str = "libtickmint.so";

fn main() {
    println!("cargo:rerun-if-env-changed={LIB_DIR_VARIABLE}");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_LIBDIR");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_SYSROOT_DIR");
    let lib_dir = match env::var_os(LIB_DIR_VARIABLE).filter(|value| !value.is_empty()) {
        Some(dir) => explicit_dir(PathBuf::from(dir)),
        None => pkg_config_dir().unwrap_or_else(|reason| fail_not_found(&reason)),
    };
    println!("cargo:rustc-link-search=native={}", lib_dir.display());
    println!("cargo:rustc-link-lib=dylib=tickmint");
    println!("cargo:libdir={}", lib_dir.display());
    // This crate's own test and example programs start without
    // LD_LIBRARY_PATH; crates that depend on it choose their own way.
    // (The published crate carries no tests, and cargo refuses arguments for
    // targets that a package lacks.)
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").expect("cargo sets CARGO_MANIFEST_DIR"));
    for (kind, folder) in [("tests", "tests"), ("examples", "examples")] {
        if manifest_dir.join(folder).is_dir() {
            println!("cargo:rustc-link-arg-{kind}=-Wl,-rpath,{}", lib_dir.display());
        }
    }
}

fn explicit_dir(dir: PathBuf) -> PathBuf {
    let dir = dir.canonicalize().unwrap_or(dir);
    if !dir.join(LINK_NAME).exists() {
        panic!(
            "tickmint: {LIB_DIR_VARIABLE}={} holds no {LINK_NAME}. Set {LIB_DIR_VARIABLE} \
             to the folder of a libtickmint build or install (the one with {LINK_NAME}), \
             or unset it to find the library through pkg-config",
            dir.display()
        );
    }
    dir
}

/// The folder that `tickmint.pc` names as its `libdir`, or why there is none.
fn pkg_config_dir() -> Result<PathBuf, String> {
    let output = Command::new("pkg-config")
        .args(["--variable=libdir", "tickmint"])
        .output()
        .map_err(|error| format!("the pkg-config program could not be run ({error})"))?;
    if !output.status.success() {
        let reason = String::from_utf8_lossy(&output.stderr);
        let reason = reason.trim();
        return Err(if reason.is_empty() {
            "pkg-config found no tickmint.pc".to_owned()
        } else {
            format!("pkg-config found no tickmint.pc ({reason})")
        });
    }
    let dir = PathBuf::from(String::from_utf8_lossy(&output.stdout).trim());
    if dir.join(LINK_NAME).exists() {
        Ok(dir)
    } else {
        Err(format!("the folder that tickmint.pc names, {}, holds no {LINK_NAME}", dir.display()))
    }
}

fn fail_not_found(reason: &str) -> ! {
    panic!(
        "tickmint: cannot find libtickmint to link: {LIB_DIR_VARIABLE} is not set, and {reason}. \
         Install the Debian packages libtickmint1 and libtickmint-dev (which bring tickmint.pc), \
         or point PKG_CONFIG_PATH at the lib/pkgconfig folder of an install, or set \
         {LIB_DIR_VARIABLE} to the folder that holds {LINK_NAME}"
    );
}
