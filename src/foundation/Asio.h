#pragma once
// The one way into Boost.Asio: g++ 12 in C++23 mode needs <utility> before any Asio header.
// Include this only from .cpp files or private headers; never from widely included headers.
#include <utility>
#include <boost/asio.hpp>
