// Beast's and Asio's TLS non-template functions are compiled here once, so the units that include their
// headers only declare them (BOOST_BEAST_SEPARATE_COMPILATION, set with Asio's for every target).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
