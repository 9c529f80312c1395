# 64-bit ARM (Debian's arm64: Raspberry Pi 3, 4 and 5 on a 64-bit system, most ARM servers):
#   cmake --preset service-arm64
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# Needs crossbuild-essential-arm64 and the build dependencies as :arm64 (scripts/setup).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(voltkeeper_triplet aarch64-linux-gnu)
set(voltkeeper_emulator_name qemu-aarch64-static qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
