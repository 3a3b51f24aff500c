if(WIN32)
  # EnumWindows with DWM's cloaking and frame bounds; Qt-free.
  varnock_add_library(varnock_platform_window_list
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_list_win.cpp
                      LIBS dwmapi)
else()
  # Visible top-level windows over xcb (EWMH client list, or the root's children); Qt-free.
  varnock_add_library(varnock_platform_window_list
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_list.cpp
                      LIBS PkgConfig::XCB)
endif()
