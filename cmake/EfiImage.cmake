# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# The freestanding PE images: the driver KorrinNtfsDxe.efi and our own small
# EFI applications, for x86-64, AArch64, IA32 and 32-bit ARM. Each source is
# compiled for the firmware's ABI (the platform's standard calling
# convention, no stack probes, no FP/SIMD state) and linked by lld-link
# without any runtime library. Header dependencies come from depfiles, so an
# image rebuilds whenever a source or a header it includes changes.
#
# The images are reproducible: the same sources give the same bytes from any
# checkout path at any time. The link writes no time stamp (/timestamp:0)
# and no debug directory (/debug:none), and the compiler maps the source and
# build directories away should a path ever reach the code (__FILE__).

option(KORRIN_EFI_IMAGE "Build the EFI images (needs clang++ and lld-link)" ON)
if(NOT KORRIN_EFI_IMAGE)
  return()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KORRIN_EFI_CXX ${CMAKE_CXX_COMPILER})
else()
  find_program(KORRIN_EFI_CXX NAMES clang++ clang++-16 clang++-15 clang++-14 REQUIRED)
endif()
get_filename_component(KORRIN_EFI_CXX_DIR ${KORRIN_EFI_CXX} DIRECTORY)
find_program(KORRIN_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14
  HINTS ${KORRIN_EFI_CXX_DIR} REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Flags shared by every architecture; each architecture adds its own below.
set(KORRIN_EFI_COMMON_FLAGS
  -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -mno-stack-arg-probe
  -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/include
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# The architectures the images are built for. For each: the clang target,
# its own code-generation flags, the lld-link machine, the directory (under
# the build tree) the images go to, what the names of its targets and image
# variables end with, and the runtime sources its compiler needs.
#   x64:     no red zone and no SSE state, as firmware interrupt handlers and
#            the calling convention of this platform expect.
#   aarch64: strict alignment, as firmware for this architecture is built,
#            since the MMU may be off or device memory mapped when we run;
#            no FP/SIMD registers, so nothing depends on their state.
#   ia32:    no x87/SSE state; 64-bit division goes through our helpers.
#   arm:     Thumb-2, as firmware for this architecture runs its C code; no
#            floating point unit and no unaligned accesses (for the same
#            reason as on AArch64); all division goes through our helpers.
#            lld-link marks an ARM image 0x1C4 (ARMNT), which firmware
#            refuses; the link step rewrites it to 0x1C2 (ARM/Thumb), the
#            machine type UEFI defines for ARM.
# On both 32-bit targets UINTN is 32 bits: an implicit conversion from a
# 64-bit value to a narrower one is an error there, so a file offset or size
# cannot be cut short unnoticed.
set(KORRIN_EFI_ARCHES x64 aarch64 ia32 arm)
set(KORRIN_EFI_x64_FLAGS --target=x86_64-unknown-windows -mno-red-zone -mgeneral-regs-only)
set(KORRIN_EFI_x64_MACHINE x64)
set(KORRIN_EFI_x64_DIR "")
set(KORRIN_EFI_x64_SUFFIX "")
set(KORRIN_EFI_aarch64_FLAGS --target=aarch64-unknown-windows -mstrict-align -mgeneral-regs-only)
set(KORRIN_EFI_aarch64_MACHINE arm64)
set(KORRIN_EFI_aarch64_DIR aarch64/)
set(KORRIN_EFI_aarch64_SUFFIX _AARCH64)
set(KORRIN_EFI_ia32_FLAGS --target=i686-unknown-windows -mgeneral-regs-only -Wshorten-64-to-32)
set(KORRIN_EFI_ia32_MACHINE x86)
set(KORRIN_EFI_ia32_DIR ia32/)
set(KORRIN_EFI_ia32_SUFFIX _IA32)
set(KORRIN_EFI_ia32_RUNTIME ${CMAKE_SOURCE_DIR}/driver/EfiDivideIa32.cpp)
set(KORRIN_EFI_arm_FLAGS --target=thumbv7-unknown-windows -mfpu=none -mno-unaligned-access -Wshorten-64-to-32)
set(KORRIN_EFI_arm_MACHINE arm)
set(KORRIN_EFI_arm_DIR arm/)
set(KORRIN_EFI_arm_SUFFIX _ARM)
set(KORRIN_EFI_arm_RUNTIME ${CMAKE_SOURCE_DIR}/driver/EfiDivideArm.cpp)
set(KORRIN_EFI_arm_PE_MACHINE 0x1C2)

# Base relocations (dynamicbase) let the firmware load the image anywhere;
# NX_COMPAT, together with lld-link's default 4 KiB section alignment, lets it
# map every section with exact page permissions.
set(KORRIN_EFI_LINK_FLAGS
  /nodefaultlib /dynamicbase /nxcompat /filealign:512
  /opt:ref /debug:none /incremental:no /timestamp:0)

# korrin_add_efi_image(<target> ARCH <x64|aarch64|ia32|arm> OUTPUT <file>
#                      SUBSYSTEM <lld-link subsystem> ENTRY <symbol>
#                      SOURCES <files...> [INCLUDES <dirs...>])
# Builds <file> in the architecture's build directory from <files...> and the
# architecture's runtime sources (absolute paths; include/ and any <dirs...>
# are on the include path),
# refusing objects that need start-up code (CheckEfiObjects.py), and
# writes its link map beside it as <file>.map: the firmware runner uses the map
# to name the function in which a CPU exception happened.
function(korrin_add_efi_image target)
  cmake_parse_arguments(EFI "" "ARCH;OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  list(TRANSFORM EFI_INCLUDES PREPEND -I)
  set(flags ${KORRIN_EFI_COMMON_FLAGS} ${KORRIN_EFI_${EFI_ARCH}_FLAGS})
  set(objects)
  foreach(source ${EFI_SOURCES} ${KORRIN_EFI_${EFI_ARCH}_RUNTIME})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    set(object ${CMAKE_BINARY_DIR}/efi/${EFI_ARCH}/${target}/${relative}.obj)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${KORRIN_EFI_CXX} ${flags} ${EFI_INCLUDES} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "EFI compile ${relative} (${EFI_ARCH})"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${KORRIN_EFI_${EFI_ARCH}_DIR}${EFI_OUTPUT})
  get_filename_component(image_dir ${image} DIRECTORY)
  file(MAKE_DIRECTORY ${image_dir})
  set(patch_machine)
  if(KORRIN_EFI_${EFI_ARCH}_PE_MACHINE)
    set(patch_machine COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/SetPeMachine.py
                      ${image} ${KORRIN_EFI_${EFI_ARCH}_PE_MACHINE})
  endif()
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${objects}
    COMMAND ${KORRIN_LLD_LINK} ${KORRIN_EFI_LINK_FLAGS} /machine:${KORRIN_EFI_${EFI_ARCH}_MACHINE}
            /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /out:${image} /map:${image}.map ${objects}
    ${patch_machine}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${CMAKE_SOURCE_DIR}/cmake/SetPeMachine.py
    COMMENT "EFI link ${KORRIN_EFI_${EFI_ARCH}_DIR}${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES KORRIN_IMAGE ${image})
endfunction()

# korrin_add_efi_images(<target> <variable> OUTPUT ... SOURCES ...)
# The same image for every architecture: target <target> and variable
# <variable> name the x64 one, <target>_aarch64 and <variable>_AARCH64 the
# AArch64 one (_ia32 and _IA32, _arm and _ARM the others); the other
# arguments are those of korrin_add_efi_image.
function(korrin_add_efi_images target variable)
  foreach(arch ${KORRIN_EFI_ARCHES})
    set(suffix ${KORRIN_EFI_${arch}_SUFFIX})
    string(TOLOWER "${suffix}" target_suffix)
    korrin_add_efi_image(${target}${target_suffix} ARCH ${arch} ${ARGN})
    get_target_property(image ${target}${target_suffix} KORRIN_IMAGE)
    set(${variable}${suffix} ${image} PARENT_SCOPE)
  endforeach()
endfunction()

# The driver's SBAT text (see cmake/MakeSbat.py), written at configure time
# to ${KORRIN_SBAT_CSV} and, as a header, put in the driver image's .sbat
# section by driver/EfiSbat.cpp. KORRIN_SBAT_GENERATION is raised whenever a
# security fix must let Secure Boot revoke every earlier image; a vendor that
# ships its own build adds its line with KORRIN_SBAT_VENDOR (`make
# SBAT_VENDOR=...`; several lines separated by semicolons).
set(KORRIN_SBAT_GENERATION 1)
set(KORRIN_SBAT_URL "https://korrin-ntfs.invalid/")
set(KORRIN_SBAT_VENDOR "" CACHE STRING "A vendor's own SBAT line(s) for the driver image's .sbat section")
set(KORRIN_SBAT_DIR ${CMAKE_BINARY_DIR}/efi/sbat)
set(KORRIN_SBAT_CSV ${KORRIN_SBAT_DIR}/sbat.csv)
set(sbat_vendor_arguments)
foreach(line IN LISTS KORRIN_SBAT_VENDOR)
  list(APPEND sbat_vendor_arguments --vendor "${line}")
endforeach()
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/MakeSbat.py
          --generation ${KORRIN_SBAT_GENERATION} --version ${PROJECT_VERSION} --url ${KORRIN_SBAT_URL}
          ${sbat_vendor_arguments} --csv ${KORRIN_SBAT_CSV} --header ${KORRIN_SBAT_DIR}/KorrinSbat.h
  RESULT_VARIABLE sbat_result)
if(NOT sbat_result EQUAL 0)
  message(FATAL_ERROR "The SBAT text could not be made (KORRIN_SBAT_VENDOR='${KORRIN_SBAT_VENDOR}')")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/MakeSbat.py)

korrin_add_efi_images(korrin_efi_driver KORRIN_EFI_DRIVER_IMAGE
  OUTPUT KorrinNtfsDxe.efi
  SUBSYSTEM efi_boot_service_driver
  ENTRY NtfsDriverEntryPoint
  SOURCES ${KORRIN_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp ${CMAKE_SOURCE_DIR}/driver/EfiSbat.cpp
  INCLUDES ${KORRIN_SBAT_DIR})

# `make release`: the driver of every architecture under its UEFI name
# (KorrinNtfsDxeX64.efi, ...AA64, ...IA32, ...ARM), SHA256SUMS and the SBAT
# text, in build/release.
set(KORRIN_EFI_x64_RELEASE_NAME KorrinNtfsDxeX64.efi)
set(KORRIN_EFI_aarch64_RELEASE_NAME KorrinNtfsDxeAA64.efi)
set(KORRIN_EFI_ia32_RELEASE_NAME KorrinNtfsDxeIA32.efi)
set(KORRIN_EFI_arm_RELEASE_NAME KorrinNtfsDxeARM.efi)
set(KORRIN_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
set(release_images)
set(release_targets)
foreach(arch ${KORRIN_EFI_ARCHES})
  set(suffix ${KORRIN_EFI_${arch}_SUFFIX})
  string(TOLOWER "${suffix}" target_suffix)
  list(APPEND release_images --image ${KORRIN_EFI_${arch}_RELEASE_NAME}=${KORRIN_EFI_DRIVER_IMAGE${suffix}})
  list(APPEND release_targets korrin_efi_driver${target_suffix})
endforeach()
add_custom_target(korrin_release
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/MakeRelease.py --out ${KORRIN_RELEASE_DIR}
          --sbat ${KORRIN_SBAT_CSV} ${release_images}
  VERBATIM)
add_dependencies(korrin_release ${release_targets})

# The application that unloads the driver by its component name, for the
# firmware tests: the Shell's own unload wants a handle number that a script
# cannot learn.
korrin_add_efi_images(korrin_efi_unload_driver KORRIN_EFI_UNLOAD_IMAGE
  OUTPUT UnloadDriver.efi
  SUBSYSTEM efi_application
  ENTRY UnloadDriverMain
  SOURCES ${CMAKE_SOURCE_DIR}/tools/unload-app/UnloadDriver.cpp ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)

# The check application the firmware tests run after connecting the driver:
# it exercises through the driver's file systems what the Shell does not.
file(GLOB KORRIN_CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/korrin-check/*.cpp)
korrin_add_efi_images(korrin_efi_check KORRIN_EFI_CHECK_IMAGE
  OUTPUT KorrinCheck.efi
  SUBSYSTEM efi_application
  ENTRY KorrinCheckMain
  SOURCES ${KORRIN_CHECK_SOURCES} ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)

# The boot application of the Secure Boot and OS-boot tests: started by the
# firmware as the removable-media boot program, it loads the driver, reads the
# NTFS volume through it and starts a kernel from it. It shares the check
# application's log and hash.
korrin_add_efi_images(korrin_efi_boot KORRIN_EFI_BOOT_IMAGE
  OUTPUT KorrinBoot.efi
  SUBSYSTEM efi_application
  ENTRY KorrinBootMain
  SOURCES ${CMAKE_SOURCE_DIR}/tools/boot-app/KorrinBoot.cpp ${CMAKE_SOURCE_DIR}/tools/korrin-check/Report.cpp
          ${CMAKE_SOURCE_DIR}/tools/korrin-check/Sha256.cpp ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/tools/korrin-check)

foreach(arch ${KORRIN_EFI_ARCHES})
  set(suffix ${KORRIN_EFI_${arch}_SUFFIX})
  add_test(NAME efi.image_format.${arch}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
            --arch ${arch} --subsystem 11 --sbat ${KORRIN_SBAT_CSV} --self-test ${KORRIN_EFI_DRIVER_IMAGE${suffix}})
  add_test(NAME efi.unload_app_format.${arch}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
            --arch ${arch} --subsystem 10 ${KORRIN_EFI_UNLOAD_IMAGE${suffix}})
  add_test(NAME efi.check_app_format.${arch}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
            --arch ${arch} --subsystem 10 ${KORRIN_EFI_CHECK_IMAGE${suffix}})
  add_test(NAME efi.boot_app_format.${arch}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
            --arch ${arch} --subsystem 10 ${KORRIN_EFI_BOOT_IMAGE${suffix}})
  set_tests_properties(efi.image_format.${arch} efi.unload_app_format.${arch} efi.check_app_format.${arch}
    efi.boot_app_format.${arch} PROPERTIES LABELS unit)
endforeach()
# The EFI images built twice, from copies of the sources at two different
# paths, one after the other, must be identical; then one copy is given a
# vendor's SBAT line, which its driver image must carry. Only the driver
# images are built, each copy in its own build directory.
add_test(NAME efi.reproducible_images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/ReproducibleImages.py
          --source ${CMAKE_SOURCE_DIR} --work-dir ${CMAKE_BINARY_DIR}/tests/efi/reproducible
          --cxx ${KORRIN_EFI_CXX} --jobs 2)
set_tests_properties(efi.reproducible_images PROPERTIES LABELS build TIMEOUT 900 COST 500)

# The SBAT text with vendor lines, and malformed vendor lines refused.
add_test(NAME efi.sbat_text
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/SbatText.py
          --work-dir ${CMAKE_BINARY_DIR}/tests/efi/sbat_text)
# `make release`'s folder, made with the release target's own arguments in
# a folder of the test's.
add_test(NAME efi.release
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckRelease.py
          --out ${CMAKE_BINARY_DIR}/tests/efi/release --sbat ${KORRIN_SBAT_CSV} ${release_images})
set_tests_properties(efi.sbat_text efi.release PROPERTIES LABELS unit)

# The object check must refuse a global constructor, or images would link
# with initialisers that never run.
set(global_constructor ${CMAKE_BINARY_DIR}/efi/GlobalConstructor.obj)
add_custom_command(
  OUTPUT ${global_constructor}
  COMMAND ${KORRIN_EFI_CXX} ${KORRIN_EFI_COMMON_FLAGS} ${KORRIN_EFI_x64_FLAGS}
          -c ${CMAKE_SOURCE_DIR}/tests/efi/GlobalConstructor.cpp
          -o ${global_constructor}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/efi/GlobalConstructor.cpp
  VERBATIM)
add_custom_target(korrin_efi_global_constructor ALL DEPENDS ${global_constructor})
add_test(NAME efi.global_constructor_refused
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${global_constructor})
set_tests_properties(efi.global_constructor_refused PROPERTIES
  PASS_REGULAR_EXPRESSION "section \\.CRT\\$XCU needs start-up code")
set_tests_properties(efi.global_constructor_refused PROPERTIES LABELS unit)

