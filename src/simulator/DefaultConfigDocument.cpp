#include "simulator/DefaultConfigDocument.h"

#include <cstddef>

namespace responder {

namespace detail {
extern const unsigned char kDefaultConfigDocument[];
extern const std::size_t kDefaultConfigDocument_size;
}  // namespace detail

std::string_view defaultConfigDocument() {
    return {reinterpret_cast<const char*>(detail::kDefaultConfigDocument), detail::kDefaultConfigDocument_size};
}

}  // namespace responder
