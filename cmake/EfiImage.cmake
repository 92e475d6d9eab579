# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# The freestanding PE32+ images: the driver KorrinNtfsDxe.efi and our own
# small EFI applications, for x86-64 and for AArch64. Each source is compiled
# for the firmware's ABI (the platform's standard calling convention, no stack
# probes, no FP/SIMD state) and linked by lld-link without any runtime library. Header
# dependencies come from depfiles, so an image rebuilds whenever a source or
# a header it includes changes.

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
  -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/include)

# The architectures the images are built for. For each: the clang target,
# its own code-generation flags, the lld-link machine, and the directory
# (under the build tree) the images go to.
#   x64:     no red zone and no SSE state, as firmware interrupt handlers and
#            the calling convention of this platform expect.
#   aarch64: strict alignment, as firmware for this architecture is built,
#            since the MMU may be off or device memory mapped when we run;
#            no FP/SIMD registers, so nothing depends on their state.
set(KORRIN_EFI_ARCHES x64 aarch64)
set(KORRIN_EFI_x64_FLAGS --target=x86_64-unknown-windows -mno-red-zone -mgeneral-regs-only)
set(KORRIN_EFI_x64_MACHINE x64)
set(KORRIN_EFI_x64_DIR "")
# What the names of an architecture's targets and image variables end with.
set(KORRIN_EFI_x64_SUFFIX "")
set(KORRIN_EFI_aarch64_FLAGS --target=aarch64-unknown-windows -mstrict-align -mgeneral-regs-only)
set(KORRIN_EFI_aarch64_MACHINE arm64)
set(KORRIN_EFI_aarch64_DIR aarch64/)
set(KORRIN_EFI_aarch64_SUFFIX _AARCH64)

# Base relocations (dynamicbase) let the firmware load the image anywhere;
# NX_COMPAT, together with lld-link's default 4 KiB section alignment, lets it
# map every section with exact page permissions.
set(KORRIN_EFI_LINK_FLAGS
  /nodefaultlib /dynamicbase /nxcompat /filealign:512
  /opt:ref /debug:none /incremental:no)

# korrin_add_efi_image(<target> ARCH <x64|aarch64> OUTPUT <file>
#                      SUBSYSTEM <lld-link subsystem> ENTRY <symbol>
#                      SOURCES <files...> [INCLUDES <dirs...>])
# Builds <file> in the architecture's build directory from <files...>
# (absolute paths; include/ and any <dirs...> are on the include path),
# refusing objects that need start-up code (CheckEfiObjects.py), and
# writes its link map beside it as <file>.map: the firmware runner uses the map
# to name the function in which a CPU exception happened.
function(korrin_add_efi_image target)
  cmake_parse_arguments(EFI "" "ARCH;OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  list(TRANSFORM EFI_INCLUDES PREPEND -I)
  set(flags ${KORRIN_EFI_COMMON_FLAGS} ${KORRIN_EFI_${EFI_ARCH}_FLAGS})
  set(objects)
  foreach(source ${EFI_SOURCES})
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
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${objects}
    COMMAND ${KORRIN_LLD_LINK} ${KORRIN_EFI_LINK_FLAGS} /machine:${KORRIN_EFI_${EFI_ARCH}_MACHINE}
            /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /out:${image} /map:${image}.map ${objects}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py
    COMMENT "EFI link ${KORRIN_EFI_${EFI_ARCH}_DIR}${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES KORRIN_IMAGE ${image})
endfunction()

# korrin_add_efi_images(<target> <variable> OUTPUT ... SOURCES ...)
# The same image for every architecture: target <target> and variable
# <variable> name the x64 one, <target>_aarch64 and <variable>_AARCH64 the
# AArch64 one; the other arguments are those of korrin_add_efi_image.
function(korrin_add_efi_images target variable)
  foreach(arch ${KORRIN_EFI_ARCHES})
    set(suffix ${KORRIN_EFI_${arch}_SUFFIX})
    string(TOLOWER "${suffix}" target_suffix)
    korrin_add_efi_image(${target}${target_suffix} ARCH ${arch} ${ARGN})
    get_target_property(image ${target}${target_suffix} KORRIN_IMAGE)
    set(${variable}${suffix} ${image} PARENT_SCOPE)
  endforeach()
endfunction()

korrin_add_efi_images(korrin_efi_driver KORRIN_EFI_DRIVER_IMAGE
  OUTPUT KorrinNtfsDxe.efi
  SUBSYSTEM efi_boot_service_driver
  ENTRY NtfsDriverEntryPoint
  SOURCES ${KORRIN_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)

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
            --arch ${arch} --subsystem 11 --self-test ${KORRIN_EFI_DRIVER_IMAGE${suffix}})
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

