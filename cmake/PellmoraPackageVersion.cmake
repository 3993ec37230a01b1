# Read by cpack when it builds the package (CPACK_PROJECT_CONFIG_FILE): the
# version and compression the environment asks for. See PellmoraPackage.cmake.
if(DEFINED ENV{PELLMORA_PACKAGE_VERSION})
  set(CPACK_PACKAGE_VERSION "$ENV{PELLMORA_PACKAGE_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{PELLMORA_PACKAGE_VERSION}")
endif()
if("$ENV{PELLMORA_PACKAGE_FAST}" STREQUAL "1")
  set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
endif()
