# Developers: read DEVELOPERS.md at the repository root before adding a package.
# vm_package(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# Declares the package in the current source directory: every *.cpp that is
# not a *_test.cpp goes into the static library vm_<name>; the *_test.cpp files
# join the single test executable and also get a per-package runner
# test_<name> (not built by default) for quick iteration.
function(vm_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(vm_${name} STATIC ${srcs})
    target_include_directories(vm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(vm_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(vm_${name} INTERFACE)
    target_include_directories(vm_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(vm_${name} INTERFACE ${P_DEPS})
  endif()
  if(tests AND VELLUMARK_BUILD_TESTS)
    set_property(GLOBAL APPEND PROPERTY VM_TEST_SOURCES ${tests})
    set_property(GLOBAL APPEND PROPERTY VM_TEST_LIBS vm_${name} ${P_TEST_DEPS})
    add_executable(test_${name} EXCLUDE_FROM_ALL ${tests})
    target_link_libraries(test_${name} PRIVATE vm_${name} ${P_TEST_DEPS} vm_testing GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
endfunction()

function(vm_test_defines target)
  get_filename_component(fixtures ${PROJECT_SOURCE_DIR}/../shared/fixtures ABSOLUTE)
  target_compile_definitions(${target} PRIVATE
    VM_FIXTURES_DIR="${fixtures}"
    VM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VM_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VM_VELLUMARK_BIN="${PROJECT_BINARY_DIR}/vellumark")
endfunction()
