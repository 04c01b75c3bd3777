"""The binding's tests, run as the package `tests` against the package the build made (see
python/CMakeLists.txt)."""
