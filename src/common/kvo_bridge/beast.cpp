// Boost.Beast's own functions and those of Asio's TLS stream, compiled once for the whole build
// (BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION, set for every file in
// cmake/KvoTargets.cmake).
#include <boost/beast/src.hpp>
#if KVO_HAVE_TLS
#include <boost/asio/ssl/impl/src.hpp>
#endif
