# Points the imported targets of the C libraries at their static archives
# (see VELLUMARK_STATIC_SYSTEM_LIBS in the top-level CMakeLists.txt).

# vm_static_archive(<imported target> <archive> [<libraries it needs>...])
function(vm_static_archive target archive)
  if(NOT TARGET ${target})
    return()
  endif()
  find_library(vm_archive_${archive} NAMES ${archive} REQUIRED NO_CACHE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")  # pkg-config's targets
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${vm_archive_${archive}};${ARGN}"
                                               INTERFACE_LINK_DIRECTORIES "" INTERFACE_LINK_OPTIONS "")
  else()  # the find modules' targets, which may name a file per configuration
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${vm_archive_${archive}}"
                                               IMPORTED_CONFIGURATIONS "" INTERFACE_LINK_LIBRARIES "${ARGN}")
    foreach(config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL NOCONFIG)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config})
    endforeach()
  endif()
endfunction()

vm_static_archive(PkgConfig::SQLITE3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
vm_static_archive(PkgConfig::RE2 libre2.a Threads::Threads)
vm_static_archive(PkgConfig::UTF8PROC libutf8proc.a)
vm_static_archive(PkgConfig::UUID libuuid.a)
vm_static_archive(PkgConfig::TCMALLOC libtcmalloc_minimal.a Threads::Threads)
vm_static_archive(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
vm_static_archive(OpenSSL::SSL libssl.a OpenSSL::Crypto)
vm_static_archive(ZLIB::ZLIB libz.a)

add_link_options("LINKER:--exclude-libs,libcrypto.a:libssl.a:libz.a:libsqlite3.a:libre2.a:libutf8proc.a:libuuid.a")
