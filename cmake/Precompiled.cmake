# Precompiled headers for the larger targets: the Boost.Asio, JSON, format and test-framework
# headers that most of a target's units include are parsed once per target instead of once per
# unit (a test unit of the core compiles about a quarter faster). Each target lists what its own
# units use, since a precompiled header is built with that target's flags.
#
# TESSARON_PRECOMPILED_HEADERS=OFF builds without them: a unit that uses a header it does not
# include then fails to compile, as it should. The fuzz build is made that way.
option(TESSARON_PRECOMPILED_HEADERS "Precompile the common library headers of the larger targets" ON)

set(TESSARON_PCH_STD <algorithm> <array> <chrono> <filesystem> <functional> <memory> <optional> <string>
    <string_view> <vector>)
set(TESSARON_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(TESSARON_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h> <fstream> <future> <map> <set> <sstream> <thread>
    <boost/asio/thread_pool.hpp> <boost/asio/use_future.hpp>)

# tessaron_precompile(TARGET HEADER...): precompiles the headers for TARGET's units.
function(tessaron_precompile target)
    if(TESSARON_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()
