if(WIN32)
  # The shell's application user model ID; no Qt needed.
  varnock_add_library(varnock_platform_app_identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_identity_win.cpp
                      LIBS shell32)
elseif(VARNOCK_APP)
  varnock_add_library(varnock_platform_app_identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_identity.cpp
                      LIBS Qt6::Gui)
endif()
