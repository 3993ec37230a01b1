# Read by cpack when it builds the package (CPACK_PROJECT_CONFIG_FILE): the
# version of the programs as built, and the compression the environment asks
# for. See PellmoraPackage.cmake.
if(NOT EXISTS "${CPACK_PELLMORA_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_PELLMORA_VERSION_FILE} is missing: build the programs before packaging them")
endif()
file(STRINGS "${CPACK_PELLMORA_VERSION_FILE}" _version LIMIT_COUNT 1)
set(CPACK_PACKAGE_VERSION "${_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${_version}")
if("$ENV{PELLMORA_PACKAGE_FAST}" STREQUAL "1")
  set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
endif()
