# At install time: the npm packages the server runs on, into
# PREFIX/lib/qorvel-web/node_modules, and the systemd unit with PREFIX's path.
# npm installs in a copy of the two directories whose relation the package
# file names (file:../../clients/node), and copies the client in rather than
# linking it, so the installed server needs nothing of the source tree. Each
# install stages in a directory of its own: two installs of one build (into two
# prefixes, at once) must not empty each other's.
string(RANDOM LENGTH 10 run)
set(stage "${stage}-${run}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/examples/web" "${stage}/clients")
file(COPY "${web_source}/package.json" "${web_source}/package-lock.json"
  DESTINATION "${stage}/examples/web")
file(COPY "${client_source}" DESTINATION "${stage}/clients"
  PATTERN test EXCLUDE PATTERN CMakeLists.txt EXCLUDE)
execute_process(
  COMMAND "${npm}" ci --omit=dev --install-links --prefer-offline --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${stage}/examples/web"
  RESULT_VARIABLE npm_result)
if(NOT npm_result EQUAL 0)
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "npm could not install the web terminal's packages (${npm_result})")
endif()
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
message(STATUS "Installing: ${prefix}/${web_dir}/node_modules")
file(REMOVE_RECURSE "${prefix}/${web_dir}/node_modules")
file(COPY "${stage}/examples/web/node_modules" DESTINATION "${prefix}/${web_dir}")
file(REMOVE_RECURSE "${stage}")

file(READ "${web_source}/deploy/systemd/qorvel-web.service" unit)
string(REPLACE "/usr/local/bin/qorvel-web" "${CMAKE_INSTALL_PREFIX}/bin/qorvel-web" unit "${unit}")
message(STATUS "Installing: ${prefix}/lib/systemd/user/qorvel-web.service")
file(WRITE "${prefix}/lib/systemd/user/qorvel-web.service" "${unit}")
