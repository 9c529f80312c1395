# 32-bit ARM with hardware floating point (Debian's armhf, ARMv7: Raspberry Pi 2 and later on
# a 32-bit system):
#   cmake --preset service-armhf
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Needs crossbuild-essential-armhf and the build dependencies as :armhf (scripts/setup).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(voltkeeper_triplet arm-linux-gnueabihf)
set(voltkeeper_emulator_name qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# g++ notes on every std::vector iterator passed by value that its ARM calling convention
# changed in GCC 7.1; every object here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
