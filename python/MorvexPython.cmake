# Finds what the Python module needs (interpreter, headers, pybind11, numpy)
# and sets MORVEX_PYTHON_FOUND. The Debian interpreter comes first (it sees
# the Debian numpy, pytest and matplotlib), whatever python3 is on the PATH.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter")
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(Python3_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
endif()
if(Python3_FOUND)
  # The module needs numpy at import time.
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy"
                  RESULT_VARIABLE MORVEX_NUMPY_MISSING OUTPUT_QUIET ERROR_QUIET)
endif()
if(Python3_FOUND AND pybind11_FOUND AND NOT MORVEX_NUMPY_MISSING)
  set(MORVEX_PYTHON_FOUND ON)
else()
  set(MORVEX_PYTHON_FOUND OFF)
endif()
