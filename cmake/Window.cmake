# The window: TForm1 (Unit1.*) in a static library that the tests and the start-up
# benchmark share with the program, and the program vantor2 (main.cpp).
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(vantor2_window STATIC
  ${PROJECT_SOURCE_DIR}/Unit1.cpp
  ${PROJECT_SOURCE_DIR}/Unit1.h
  ${PROJECT_SOURCE_DIR}/icons/vantor2.xpm)
set_target_properties(vantor2_window PROPERTIES AUTOMOC ON)
# The window icon is compiled in from icons/vantor2.xpm (drawn by icons/draw_icon.py).
target_include_directories(vantor2_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantor2_window PUBLIC Qt6::Widgets vantor2_form vantor2_upgrade vantor2_link vantor2_image)

add_executable(vantor2 ${PROJECT_SOURCE_DIR}/main.cpp)
set_target_properties(vantor2 PROPERTIES AUTOMOC ON)
target_link_libraries(vantor2 PRIVATE vantor2_window)
install(TARGETS vantor2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
