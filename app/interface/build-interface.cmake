# Builds the interface into OUT_DIR: `npm ci` when node_modules is missing or the lockfile
# changed since the last install, then the type check and `vite build`. Several build trees
# share one node_modules, so the whole step runs under a lock.
#   cmake -DSRC_DIR=... -DOUT_DIR=... -DNPM=... -P build-interface.cmake
# The lock lives in the ignored dist/ folder: npm ci replaces node_modules as a whole.
file(MAKE_DIRECTORY "${SRC_DIR}/dist")
file(LOCK "${SRC_DIR}/dist/.tsn-build.lock" GUARD PROCESS TIMEOUT 900)

file(SHA256 "${SRC_DIR}/package-lock.json" lock_hash)
set(stamp "${SRC_DIR}/node_modules/.tsn-lock-sha256")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT EXISTS "${SRC_DIR}/node_modules" OR NOT installed STREQUAL lock_hash)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${SRC_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${SRC_DIR}")
  endif()
  file(WRITE "${stamp}" "${lock_hash}")
endif()

execute_process(COMMAND "${SRC_DIR}/node_modules/.bin/tsc" --noEmit -p .
                WORKING_DIRECTORY "${SRC_DIR}" RESULT_VARIABLE rc)
if(rc EQUAL 0)
  execute_process(COMMAND "${SRC_DIR}/node_modules/.bin/tsc" --noEmit -p tsconfig.node.json
                  WORKING_DIRECTORY "${SRC_DIR}" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface does not type-check")
endif()
execute_process(COMMAND "${SRC_DIR}/node_modules/.bin/vite" build --logLevel warn
                        --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${SRC_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed in ${SRC_DIR}")
endif()
