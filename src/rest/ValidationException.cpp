/*
 * Hands the collected message text to std::runtime_error, whose what() then returns it.
 */
#include "rest/ValidationException.h"

namespace org::openapitools::server::helpers {

ValidationException::ValidationException(const std::string& what) : std::runtime_error(what) {}

ValidationException::~ValidationException() = default;

}  // namespace org::openapitools::server::helpers
