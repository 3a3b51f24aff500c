# The device token's home: the Secret Service through libsecret on Linux, the Credential Manager on
# Windows (no Qt either way). The in-memory store for tests builds everywhere.
if(WIN32)
  varnock_add_library(varnock_platform_secret_store
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store_win.cpp ${CMAKE_CURRENT_LIST_DIR}/secret_store_memory.cpp
    LIBS advapi32)
else()
  varnock_add_library(varnock_platform_secret_store
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp ${CMAKE_CURRENT_LIST_DIR}/secret_store_memory.cpp
    LIBS PkgConfig::LIBSECRET)
endif()
