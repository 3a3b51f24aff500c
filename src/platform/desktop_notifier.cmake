# Desktop notifications: the freedesktop Notifications service over QtDBus on Linux, the notification
# area's balloon on Windows. The interface itself is the header alone, so Qt-free code includes it
# without linking this library.
if(VARNOCK_APP)
  if(WIN32)
    varnock_add_library(varnock_platform_desktop_notifier
                        SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_notifier_win.cpp
                        LIBS Qt6::Widgets)
  else()
    varnock_add_library(varnock_platform_desktop_notifier
                        SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_notifier.cpp
                        LIBS Qt6::Core Qt6::DBus)
  endif()
endif()
