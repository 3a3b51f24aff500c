# The global scan key. X11: a passive key grab on the root window over Qt's own xcb connection.
# Windows: RegisterHotKey, its WM_HOTKEY read from the GUI thread's queue.
if(VARNOCK_APP)
  if(WIN32)
    varnock_add_library(varnock_platform_global_hotkey
                        SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_hotkey.cpp ${CMAKE_CURRENT_LIST_DIR}/global_hotkey_win.cpp
                        LIBS Qt6::Core Qt6::Gui user32)
  else()
    pkg_check_modules(XCB_KEYSYMS REQUIRED IMPORTED_TARGET GLOBAL xcb-keysyms)
    varnock_add_library(varnock_platform_global_hotkey
                        SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_hotkey.cpp ${CMAKE_CURRENT_LIST_DIR}/global_hotkey_x11.cpp
                        LIBS Qt6::Core Qt6::Gui PkgConfig::XCB PkgConfig::XCB_KEYSYMS)
  endif()
endif()
