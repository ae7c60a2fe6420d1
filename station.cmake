# The operator station: its windows in a static library (so that tests can link them) and the
# program `station`. uic and moc run through AUTOUIC/AUTOMOC; their output stays in the build tree.
set(STATION_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(stationlib STATIC
  ${STATION_DIR}/mainwindow.cpp ${STATION_DIR}/mainwindow.h ${STATION_DIR}/mainwindow.ui
  ${STATION_DIR}/alignwidget.cpp ${STATION_DIR}/alignwidget.h ${STATION_DIR}/alignwidget.ui
  ${STATION_DIR}/messageform.cpp ${STATION_DIR}/messageform.h ${STATION_DIR}/messageform.ui
  ${STATION_DIR}/identificationfile.cpp ${STATION_DIR}/identificationfile.h)
set_target_properties(stationlib PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(stationlib PUBLIC ${STATION_DIR})
target_link_libraries(stationlib PUBLIC scalelink Qt5::Widgets)
scale_target_options(stationlib)

add_executable(station ${STATION_DIR}/main.cpp)
target_link_libraries(station PRIVATE stationlib)
scale_target_options(station)

# A static Qt needs its plug-ins linked in and registered by main.cpp; a shared Qt (the
# distribution's) loads xcb and the image formats from its plug-in directory at run time.
get_target_property(STATION_QT_CORE_TYPE Qt5::Core TYPE)
if(STATION_QT_CORE_TYPE STREQUAL "STATIC_LIBRARY")
  target_compile_definitions(station PRIVATE STATION_STATIC_QT_PLUGINS)
  foreach(plugin QXcbIntegrationPlugin QICNSPlugin QTgaPlugin QTiffPlugin QWbmpPlugin
                 QWebpPlugin QGifPlugin QICOPlugin QJpegPlugin)
    if(TARGET Qt5::${plugin})
      target_link_libraries(station PRIVATE Qt5::${plugin})
    endif()
  endforeach()
endif()
