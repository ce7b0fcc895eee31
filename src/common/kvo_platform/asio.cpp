// Boost.Asio's own functions, compiled once for the whole build (BOOST_ASIO_SEPARATE_COMPILATION,
// set for every file in cmake/KvoTargets.cmake): the line, the bridge and its client use them.
#include <boost/asio/impl/src.hpp>
