# The operator station: the Qt program at the top level of the tree.
if(EXISTS ${CMAKE_SOURCE_DIR}/main.cpp)
  include(${CMAKE_SOURCE_DIR}/station.cmake OPTIONAL)
endif()
