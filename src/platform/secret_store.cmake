# The device token's home: the Secret Service through libsecret (no Qt).
varnock_add_library(varnock_platform_secret_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  LIBS PkgConfig::LIBSECRET)
