# The global scan key: a passive key grab on the X11 root window over Qt's own xcb connection.
if(VARNOCK_APP)
  pkg_check_modules(XCB_KEYSYMS REQUIRED IMPORTED_TARGET GLOBAL xcb-keysyms)
  varnock_add_library(varnock_platform_global_hotkey
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_hotkey.cpp
                      LIBS Qt6::Core Qt6::Gui PkgConfig::XCB PkgConfig::XCB_KEYSYMS)
endif()
