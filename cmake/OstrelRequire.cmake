# A part of the tree or a library that is missing stops the configure step with a
# message that names it, instead of leaving a later link or run to fail on a target
# that was quietly never made.

# ostrel_add_required_subdirectory(<dir>): add_subdirectory, but a missing folder or
# CMakeLists.txt in it is a configure error.
function(ostrel_add_required_subdirectory ostrel_required_dir)
  get_filename_component(ostrel_required_path "${ostrel_required_dir}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${ostrel_required_path}")
    message(FATAL_ERROR "The source folder ${ostrel_required_path} is missing; the build needs it.")
  endif()
  if(NOT EXISTS "${ostrel_required_path}/CMakeLists.txt")
    message(FATAL_ERROR "The source folder ${ostrel_required_path} has no CMakeLists.txt; the build needs one.")
  endif()
  add_subdirectory("${ostrel_required_dir}")
endfunction()

# ostrel_require_found(<found-variable> <what> <debian-packages...>): a configure error
# naming the Debian packages (scripts/packages.txt) when <found-variable> is false.
function(ostrel_require_found found_variable what)
  if(NOT ${found_variable})
    string(REPLACE ";" " " packages "${ARGN}")
    message(FATAL_ERROR "${what} was not found. On Debian install: apt-get install ${packages} "
                        "(scripts/install-packages.sh installs what scripts/packages.txt lists).")
  endif()
endfunction()
