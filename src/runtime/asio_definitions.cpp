// Asio's non-template functions are compiled here once, so the units that include its headers only
// declare them (BOOST_ASIO_SEPARATE_COMPILATION, set for every target that links the runtime).
#include <boost/asio/impl/src.hpp>
