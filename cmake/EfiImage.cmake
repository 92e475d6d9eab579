# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# The freestanding PE32+ images: the driver KorrinNtfsDxe.efi and our own
# small EFI applications. Each source is compiled for the firmware's ABI
# (x86-64 Windows calling convention, no red zone, no SSE state, no stack
# probes) and linked by lld-link without any runtime library. Header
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

set(KORRIN_EFI_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++17 -ffreestanding -fno-exceptions -fno-rtti
  -mno-red-zone -mgeneral-regs-only -fno-stack-protector -mno-stack-arg-probe
  -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/include)

# Base relocations (dynamicbase) let the firmware load the image anywhere;
# NX_COMPAT, together with lld-link's default 4 KiB section alignment, lets it
# map every section with exact page permissions.
set(KORRIN_EFI_LINK_FLAGS
  /nodefaultlib /machine:x64 /dynamicbase /nxcompat /filealign:512
  /opt:ref /debug:none /incremental:no)

# korrin_add_efi_image(<target> OUTPUT <file> SUBSYSTEM <lld-link subsystem>
#                      ENTRY <symbol> SOURCES <files...> [INCLUDES <dirs...>])
# Builds <file> in the top build directory from <files...> (absolute paths;
# include/ and any <dirs...> are on the include path),
# refusing objects that need start-up code (CheckEfiObjects.py), and
# writes its link map beside it as <file>.map: the firmware runner uses the map
# to name the function in which a CPU exception happened.
function(korrin_add_efi_image target)
  cmake_parse_arguments(EFI "" "OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  list(TRANSFORM EFI_INCLUDES PREPEND -I)
  set(objects)
  foreach(source ${EFI_SOURCES})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    set(object ${CMAKE_BINARY_DIR}/efi/${target}/${relative}.obj)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${KORRIN_EFI_CXX} ${KORRIN_EFI_CXX_FLAGS} ${EFI_INCLUDES} -MD -MF ${object}.d -c ${source}
              -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "EFI compile ${relative}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${EFI_OUTPUT})
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${objects}
    COMMAND ${KORRIN_LLD_LINK} ${KORRIN_EFI_LINK_FLAGS} /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
            /out:${image} /map:${image}.map ${objects}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES KORRIN_IMAGE ${image})
endfunction()

korrin_add_efi_image(korrin_efi_driver
  OUTPUT KorrinNtfsDxe.efi
  SUBSYSTEM efi_boot_service_driver
  ENTRY NtfsDriverEntryPoint
  SOURCES ${KORRIN_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)
set(KORRIN_EFI_DRIVER_IMAGE ${CMAKE_BINARY_DIR}/KorrinNtfsDxe.efi)

# The application that unloads the driver by its component name, for the
# firmware tests: the Shell's own unload wants a handle number that a script
# cannot learn.
korrin_add_efi_image(korrin_efi_unload_driver
  OUTPUT UnloadDriver.efi
  SUBSYSTEM efi_application
  ENTRY UnloadDriverMain
  SOURCES ${CMAKE_SOURCE_DIR}/tools/unload-app/UnloadDriver.cpp ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)
set(KORRIN_EFI_UNLOAD_IMAGE ${CMAKE_BINARY_DIR}/UnloadDriver.efi)

# The check application the firmware tests run after connecting the driver:
# it exercises through the driver's file systems what the Shell does not.
file(GLOB KORRIN_CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/korrin-check/*.cpp)
korrin_add_efi_image(korrin_efi_check
  OUTPUT KorrinCheck.efi
  SUBSYSTEM efi_application
  ENTRY KorrinCheckMain
  SOURCES ${KORRIN_CHECK_SOURCES} ${CMAKE_SOURCE_DIR}/driver/EfiRuntime.cpp)
set(KORRIN_EFI_CHECK_IMAGE ${CMAKE_BINARY_DIR}/KorrinCheck.efi)

add_test(NAME efi.image_format
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
          --subsystem 11 --self-test ${KORRIN_EFI_DRIVER_IMAGE})
add_test(NAME efi.unload_app_format
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
          --subsystem 10 ${KORRIN_EFI_UNLOAD_IMAGE})
add_test(NAME efi.check_app_format
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/efi/CheckEfiImage.py
          --subsystem 10 ${KORRIN_EFI_CHECK_IMAGE})
# The object check must refuse a global constructor, or images would link
# with initialisers that never run.
set(global_constructor ${CMAKE_BINARY_DIR}/efi/GlobalConstructor.obj)
add_custom_command(
  OUTPUT ${global_constructor}
  COMMAND ${KORRIN_EFI_CXX} ${KORRIN_EFI_CXX_FLAGS} -c ${CMAKE_SOURCE_DIR}/tests/efi/GlobalConstructor.cpp
          -o ${global_constructor}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/efi/GlobalConstructor.cpp
  VERBATIM)
add_custom_target(korrin_efi_global_constructor ALL DEPENDS ${global_constructor})
add_test(NAME efi.global_constructor_refused
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/CheckEfiObjects.py ${global_constructor})
set_tests_properties(efi.global_constructor_refused PROPERTIES
  PASS_REGULAR_EXPRESSION "section \\.CRT\\$XCU needs start-up code")
set_tests_properties(efi.image_format efi.unload_app_format efi.check_app_format efi.global_constructor_refused
  PROPERTIES LABELS unit)

