# cmake -DSRC=<sidecar source> -DDEST=<resource dir>/sidecar -P copy-into.cmake
# Replaces DEST with the sidecar's entry, modules, package files and npm packages.
if(NOT EXISTS "${SRC}/node_modules/.package-lock.json")
  message(FATAL_ERROR "The sidecar's npm packages are missing: run scripts/sidecar-deps.sh")
endif()
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
file(COPY "${SRC}/server.mjs" "${SRC}/package.json" "${SRC}/package-lock.json" "${SRC}/lib" "${SRC}/node_modules"
     DESTINATION "${DEST}")
