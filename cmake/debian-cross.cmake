# What the two toolchain files share: a cross build with Debian's cross compiler for the
# triplet the including file sets (voltkeeper_triplet), against the target's libraries as
# multiarch installs them (dpkg --add-architecture ARCH, then libre2-dev:ARCH and the like;
# scripts/setup does both). There is no sysroot: the target's libraries live beside the build
# machine's, in /usr/lib/TRIPLET, and its headers in /usr/include and /usr/include/TRIPLET,
# where the cross compiler and linker already look.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${voltkeeper_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${voltkeeper_triplet}-g++)
# find_library and find_package look in /usr/lib/TRIPLET, never in the build machine's folder.
set(CMAKE_LIBRARY_ARCHITECTURE ${voltkeeper_triplet})
# Programs the build runs (protoc, python3) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the target's .pc files only: those of its multiarch folder and the
# architecture-independent ones. The environment holds for the configure run (the toolchain
# file is read again on every re-run), which is when pkg_check_modules asks.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${voltkeeper_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest and the test discovery at build time run target programs through qemu-user, so that
# building needs no binfmt entry; a test that starts the service or re-executes itself does
# (scripts/setup test registers them).
find_program(voltkeeper_emulator NAMES ${voltkeeper_emulator_name})
if(voltkeeper_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${voltkeeper_emulator})
endif()
